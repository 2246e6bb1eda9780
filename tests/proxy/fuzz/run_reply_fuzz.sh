#!/usr/bin/env bash
# Builds the reply-framing fuzz target with clang's libFuzzer and runs it.
#   run_reply_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
fuzz_build "$WORK/reply_fuzz" "$TOP/src/proxy/reply_framing.cpp" "$TOP/src/proxy/http_head.cpp" "$HERE/reply_fuzz.cpp"
printf '\x05HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhelloEXTRA' > "$WORK/seeds/length"
printf '\x03HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x\r\nhello\r\n0\r\nT: 1\r\n\r\n' > "$WORK/seeds/chunked"
printf '\x81HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 304 Not Modified\nConnection: a, b\nA: 1\n\n' > "$WORK/seeds/interim"
printf '\x07HTTP/1.1 200 OK\nX-A: 1\n Connection: close\nTransfer-Encoding : chunked\nContent-Length: 5, 5\n\n1\nx\n0\n\n' > "$WORK/seeds/folded"
fuzz_run "$WORK/reply_fuzz" -rss_limit_mb=1024
