#!/usr/bin/env bash
# Builds the archive reply fuzz target and runs it (see tests/support/fuzz.sh).
#   run_archive_reply_fuzz.sh SECONDS [WORK_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/../../support/fuzz.sh"
printf '\x85ARCHIVE_READY:v2\n' > "$FUZZ_WORK/seeds/ready2"
printf '\x81ARCHIVE_READY' > "$FUZZ_WORK/seeds/ready1"
printf '\x03ACK 0\nACK 1\r\nNACK 2\nARCHIVE_OK extracted\n' > "$FUZZ_WORK/seeds/lines"
printf '\x10ACK 0\nbad \xff line\n' > "$FUZZ_WORK/seeds/undecodable"
fuzz_run archive_reply_fuzz "filesend/archive_stream.cpp filesend/digest.cpp
  filesend/rate_limiter.cpp shell/constants.cpp
  proxy/proxy_constants.cpp text/env.cpp shell/print.cpp text/pytext.cpp text/pyjson.cpp net/socket.cpp
  $FUZZ_HERE/archive_reply_fuzz.cpp" "-lcrypto"
