#!/usr/bin/env bash
# Builds the request-head fuzz target with clang's libFuzzer and runs it.
#   run_head_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
fuzz_build "$WORK/head_fuzz" "$TOP/src/proxy/http_head.cpp" "$HERE/head_fuzz.cpp"
printf '\x05GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\nX: 1\r\n\r\nbody' > "$WORK/seeds/get"
printf '\x01CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n  folded\r\n\r\n' > "$WORK/seeds/connect"
printf '\x0b\r\nPOST / HTTP/1.0\nContent-Length: 3\n\nabc' > "$WORK/seeds/lf"
fuzz_run "$WORK/head_fuzz" -rss_limit_mb=1024
