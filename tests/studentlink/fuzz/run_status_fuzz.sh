#!/usr/bin/env bash
# Builds the status server's first-request fuzz target and runs it (see tests/support/fuzz.sh).
#   run_status_fuzz.sh SECONDS [WORK_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/../../support/fuzz.sh"
printf '\x00STATUS:10.1.0.11:CONNECTED' > "$FUZZ_WORK/seeds/status"
printf '\x01GET_HOMEW\xffORK_SETTINGS\r\n' > "$FUZZ_WORK/seeds/settings"
printf '\x05SUBMIT_HOMEWORK 40:{"type": "file"}' > "$FUZZ_WORK/seeds/submit"
fuzz_run status_fuzz "studentlink/status_server.cpp net/serving.cpp net/socket.cpp shell/print.cpp text/pyjson.cpp
  text/pytext.cpp $FUZZ_HERE/status_request_fuzz.cpp" ""
