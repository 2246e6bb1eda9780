#!/usr/bin/env bash
# Builds the archive reply fuzz target with clang's libFuzzer and runs it.
#   run_archive_reply_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
fuzz_build "$WORK/archive_reply_fuzz" "$TOP/src/filesend/archive_stream.cpp" "$TOP/src/filesend/archive.cpp" \
  "$TOP/src/filesend/digest.cpp" "$TOP/src/filesend/rate_limiter.cpp" "$TOP/src/filesend/file_exchange.cpp" \
  "$TOP/src/filesend/name_rules.cpp" "$TOP/src/shell/constants.cpp" "$TOP/src/proxy/proxy_constants.cpp" \
  "$TOP/src/text/env.cpp" "$TOP/src/shell/print.cpp" "$TOP/src/text/pytext.cpp" "$TOP/src/text/pyjson.cpp" \
  "$TOP/src/net/socket.cpp" "$HERE/archive_reply_fuzz.cpp" -- -lzip -lz -lcrypto -pthread
printf '\x85ARCHIVE_READY:v2\n' > "$WORK/seeds/ready2"
printf '\x81ARCHIVE_READY' > "$WORK/seeds/ready1"
printf '\x03ACK 0\nACK 1\r\nNACK 2\nARCHIVE_OK extracted\n' > "$WORK/seeds/lines"
printf '\x10ACK 0\nbad \xff line\n' > "$WORK/seeds/undecodable"
# Standard output is closed: the code under test prints lines of its own.
fuzz_run "$WORK/archive_reply_fuzz" -rss_limit_mb=1024 -close_fd_mask=1
