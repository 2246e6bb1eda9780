#!/usr/bin/env bash
# Builds the file-send reply fuzz target with clang's libFuzzer and runs it.
#   run_file_reply_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
fuzz_build "$WORK/file_reply_fuzz" "$TOP/src/filesend/file_exchange.cpp" "$TOP/src/filesend/name_rules.cpp" \
  "$TOP/src/shell/print.cpp" "$TOP/src/text/pytext.cpp" "$TOP/src/text/pyjson.cpp" "$TOP/src/net/socket.cpp" \
  "$HERE/file_reply_fuzz.cpp" -- -pthread
printf '\x00READY\x1fFILE_RECEIVED' > "$WORK/seeds/file"
printf '\x00READY\x1fERROR disk full' > "$WORK/seeds/refused"
printf '\x01DIR_CREATED\x1fREADY\x1fFILE_RECEIVED\x1fDIR_CREATED\x1fREADY\x1fFILE_RECEIVED' > "$WORK/seeds/tree"
# Words that come in pieces or with blanks around them are the words.
printf '\x00READY\x1fF\x1fILE_RECEIVED' > "$WORK/seeds/split"
printf '\x00READY\x1fFILE_RECEIVED \r\n' > "$WORK/seeds/blank"
printf '\x01DIR_\x1fCREATED\n\x1fREADY\x1f FILE_RECEIVED\x1fDIR_CREATED \x1fREADYFILE_RECEIVED' > "$WORK/seeds/tree-pieces"
# Standard output is closed: the code under test prints lines of its own.
fuzz_run "$WORK/file_reply_fuzz" -rss_limit_mb=1024 -close_fd_mask=1
