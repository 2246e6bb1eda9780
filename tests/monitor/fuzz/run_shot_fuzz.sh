#!/usr/bin/env bash
# Builds the screenshot frame fuzz target with clang's libFuzzer and runs it.
#   run_shot_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given); seed files
# already in WORK_DIR/seeds are used as well.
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
  -I"$TOP/src" "$TOP/src/monitor/shot_frame.cpp" "$TOP/src/monitor/jpeg_decode.cpp" "$HERE/shot_frame_fuzz.cpp" \
  -lturbojpeg -o "$WORK/shot_fuzz"
printf '\x05SHSH\x00\x00\x00\x05abcdeSHSH\x00\x00\x00\x01z' > "$WORK/seeds/two"
printf '\x81SHSH\x00\x80\x00\x01tail' > "$WORK/seeds/large"
printf '\x02SHSX\x00\x00\x00\x03abc' > "$WORK/seeds/magic"
"$WORK/shot_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$WORK/corpus" "$WORK/seeds" 2>&1 | tail -n 20
exit "${PIPESTATUS[0]}"
