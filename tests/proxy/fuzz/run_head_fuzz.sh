#!/usr/bin/env bash
# Builds the request-head fuzz target and runs it (see tests/support/fuzz.sh).
#   run_head_fuzz.sh SECONDS [WORK_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/../../support/fuzz.sh"
printf '\x05GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\nX: 1\r\n\r\nbody' > "$FUZZ_WORK/seeds/get"
printf '\x01CONNECT a.example:443 HTTP/1.1\r\nHost: a\r\n  folded\r\n\r\n' > "$FUZZ_WORK/seeds/connect"
printf '\x0b\r\nPOST / HTTP/1.0\nContent-Length: 3\n\nabc' > "$FUZZ_WORK/seeds/lf"
fuzz_run head_fuzz "proxy/http_head.cpp $FUZZ_HERE/head_fuzz.cpp" ""
