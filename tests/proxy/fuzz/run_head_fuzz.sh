#!/usr/bin/env bash
# Builds the request-head fuzz target with clang's libFuzzer and runs it.
#   run_head_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
set -euo pipefail
SECONDS_TO_RUN="${1:-5}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TOP="$(cd "$HERE/../../.." && pwd)"
WORK="${2:-}"
if [ -z "$WORK" ]; then
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK/corpus" "$WORK/seeds"
CXX="$(command -v clang++ || true)"
if [ -z "$CXX" ]; then
  echo "clang++ is missing (scripts/packages.txt lists clang)" >&2
  exit 3
fi
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$TOP/src" "$TOP/src/proxy/http_head.cpp" "$HERE/head_fuzz.cpp" -o "$WORK/head_fuzz"
printf '\x05GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\nX: 1\r\n\r\nbody' > "$WORK/seeds/get"
printf '\x01CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n  folded\r\n\r\n' > "$WORK/seeds/connect"
printf '\x0b\r\nPOST / HTTP/1.0\nContent-Length: 3\n\nabc' > "$WORK/seeds/lf"
"$WORK/head_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
  "$WORK/corpus" "$WORK/seeds" 2>&1 | tail -n 20
exit "${PIPESTATUS[0]}"
