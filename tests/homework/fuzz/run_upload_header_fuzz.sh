#!/usr/bin/env bash
# Builds the homework upload header fuzz target with clang's libFuzzer and runs it.
#   run_upload_header_fuzz.sh SECONDS [WORK_DIR]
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
  -I"$TOP/src" "$TOP/src/homework/upload_wire.cpp" "$TOP/src/text/pytext.cpp" "$TOP/src/text/pyjson.cpp" \
  "$HERE/upload_header_fuzz.cpp" -o "$WORK/upload_header_fuzz"
printf '\x0557:{"type": "file", "name": "\xe7\xac\xac\xe4\xb8\x80.docx", "size": 12}' > "$WORK/seeds/file"
printf '\x0230:{"type": "folder", "name": "a"}\nDIR:a\\b\nc/../d.txt:5\nFOLDER_COMPLETE\n' > "$WORK/seeds/folder"
printf '\x0b5:{"a": [1, {"b": null}], "c": "\xe5\xbc' > "$WORK/seeds/cut"
"$WORK/upload_header_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
  "$WORK/corpus" "$WORK/seeds" 2>&1 | tail -n 20
exit "${PIPESTATUS[0]}"
