#!/usr/bin/env bash
# Builds the file-send reply fuzz target and runs it (see tests/support/fuzz.sh).
#   run_file_reply_fuzz.sh SECONDS [WORK_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/../../support/fuzz.sh"
printf '\x00READY\x1fFILE_RECEIVED' > "$FUZZ_WORK/seeds/file"
printf '\x00READY\x1fERROR disk full' > "$FUZZ_WORK/seeds/refused"
printf '\x01DIR_CREATED\x1fREADY\x1fFILE_RECEIVED\x1fDIR_CREATED\x1fREADY\x1fFILE_RECEIVED' > "$FUZZ_WORK/seeds/tree"
fuzz_run file_reply_fuzz "filesend/file_exchange.cpp filesend/name_rules.cpp shell/print.cpp text/pytext.cpp
  text/pyjson.cpp net/socket.cpp $FUZZ_HERE/file_reply_fuzz.cpp" ""
