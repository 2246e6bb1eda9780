#!/usr/bin/env bash
# Builds the screenshot frame fuzz target with clang's libFuzzer and runs it.
#   run_shot_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given); seed files
# already in WORK_DIR/seeds are used as well.
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
fuzz_build "$WORK/shot_fuzz" "$TOP/src/monitor/shot_frame.cpp" "$TOP/src/monitor/jpeg_decode.cpp" \
  "$HERE/shot_frame_fuzz.cpp" -- -lturbojpeg
printf '\x05SHSH\x00\x00\x00\x05abcdeSHSH\x00\x00\x00\x01z' > "$WORK/seeds/two"
printf '\x81SHSH\x00\x80\x00\x01tail' > "$WORK/seeds/large"
printf '\x02SHSX\x00\x00\x00\x03abc' > "$WORK/seeds/magic"
fuzz_run "$WORK/shot_fuzz" -rss_limit_mb=2048
