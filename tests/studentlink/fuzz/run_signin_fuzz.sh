#!/usr/bin/env bash
# Builds the sign-in request fuzz target and runs it (see tests/support/fuzz.sh).
#   run_signin_fuzz.sh SECONDS [WORK_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/../../support/fuzz.sh"
printf '\x00正常签到|张三' > "$FUZZ_WORK/seeds/normal"
printf '\x01换座签到|张三|坏了|10.1.0.12 ' > "$FUZZ_WORK/seeds/transfer"
printf '\x02 10.1.0.13\r\n' > "$FUZZ_WORK/seeds/lookup"
printf '\x03正常签到|a|b' > "$FUZZ_WORK/seeds/malformed"
fuzz_run signin_fuzz "studentlink/signin_protocol.cpp seatmap/seat_rules.cpp seatmap/seatmap.cpp text/pytext.cpp
  $FUZZ_HERE/signin_fuzz.cpp" ""
