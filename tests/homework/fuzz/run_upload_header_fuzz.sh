#!/usr/bin/env bash
# Builds the homework upload header fuzz target with clang's libFuzzer and runs it.
#   run_upload_header_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
fuzz_build "$WORK/upload_header_fuzz" "$TOP/src/homework/upload_wire.cpp" "$TOP/src/text/pytext.cpp" \
  "$TOP/src/text/pyjson.cpp" "$HERE/upload_header_fuzz.cpp"
printf '\x0557:{"type": "file", "name": "\xe7\xac\xac\xe4\xb8\x80.docx", "size": 12}' > "$WORK/seeds/file"
printf '\x0230:{"type": "folder", "name": "a"}\nDIR:a\\b\nc/../d.txt:5\nFOLDER_COMPLETE\n' > "$WORK/seeds/folder"
printf '\x0b5:{"a": [1, {"b": null}], "c": "\xe5\xbc' > "$WORK/seeds/cut"
fuzz_run "$WORK/upload_header_fuzz" -rss_limit_mb=1024
