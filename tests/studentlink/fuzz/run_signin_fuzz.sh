#!/usr/bin/env bash
# Builds the sign-in request fuzz target with clang's libFuzzer and runs it.
#   run_signin_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
fuzz_build "$WORK/signin_fuzz" "$TOP/src/studentlink/signin_protocol.cpp" "$TOP/src/seatmap/seat_rules.cpp" \
  "$TOP/src/seatmap/seatmap.cpp" "$TOP/src/text/pytext.cpp" "$HERE/signin_fuzz.cpp"
printf '\x00正常签到|张三' > "$WORK/seeds/normal"
printf '\x01换座签到|张三|坏了|10.1.0.12 ' > "$WORK/seeds/transfer"
printf '\x02 10.1.0.13\r\n' > "$WORK/seeds/lookup"
printf '\x03正常签到|a|b' > "$WORK/seeds/malformed"
fuzz_run "$WORK/signin_fuzz" -rss_limit_mb=1024
