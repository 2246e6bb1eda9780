#!/usr/bin/env bash
# Builds the status server's first-request fuzz target with clang's libFuzzer and runs it.
#   run_status_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
fuzz_build "$WORK/status_fuzz" "$TOP/src/studentlink/status_server.cpp" "$TOP/src/net/serving.cpp" \
  "$TOP/src/net/socket.cpp" "$TOP/src/shell/print.cpp" "$TOP/src/text/pyjson.cpp" "$TOP/src/text/pytext.cpp" \
  "$HERE/status_request_fuzz.cpp" -- -pthread
printf '\x00STATUS:10.1.0.11:CONNECTED' > "$WORK/seeds/status"
printf '\x01GET_HOMEW\xffORK_SETTINGS\r\n' > "$WORK/seeds/settings"
printf '\x05SUBMIT_HOMEWORK 40:{"type": "file"}' > "$WORK/seeds/submit"
# Standard output is closed: the code under test prints lines of its own.
fuzz_run "$WORK/status_fuzz" -rss_limit_mb=1024 -close_fd_mask=1
