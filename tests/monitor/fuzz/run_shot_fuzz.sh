#!/usr/bin/env bash
# Builds the screenshot frame fuzz target (frame reader and decoding) and runs it (see
# tests/support/fuzz.sh).
#   run_shot_fuzz.sh SECONDS [WORK_DIR]
source "$(dirname "${BASH_SOURCE[0]}")/../../support/fuzz.sh"
printf '\x05SHSH\x00\x00\x00\x05abcdeSHSH\x00\x00\x00\x01z' > "$FUZZ_WORK/seeds/two"
printf '\x81SHSH\x00\x80\x00\x01tail' > "$FUZZ_WORK/seeds/large"
printf '\x02SHSX\x00\x00\x00\x03abc' > "$FUZZ_WORK/seeds/magic"
fuzz_run shot_fuzz "monitor/shot_frame.cpp monitor/jpeg_decode.cpp $FUZZ_HERE/shot_frame_fuzz.cpp" "-lturbojpeg"
