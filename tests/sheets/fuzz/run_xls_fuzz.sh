#!/usr/bin/env bash
# Builds the .xls reader's fuzz target with clang's libFuzzer and runs it, seeded with the
# workbooks under tests/sheets/fixtures (bench/xls_fuzz.sh runs it for longer).
#   run_xls_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../support/libfuzzer.sh"
S="$TOP/src"
# shellcheck disable=SC2207
FUZZ_FLAGS+=($(pkg-config --cflags libzip pugixml))
# shellcheck disable=SC2046
fuzz_build "$WORK/xls_fuzz" "$S/sheets/cfb.cpp" "$S/sheets/xls_reader.cpp" "$S/sheets/cell.cpp" "$S/sheets/error.cpp" \
  "$S/sheets/xlsx_package.cpp" "$S/text/pytext.cpp" "$HERE/xls_fuzz.cpp" -- $(pkg-config --libs libzip pugixml)
cp "$TOP"/tests/sheets/fixtures/*.xls "$WORK/seeds/"
# The record stream of one of them without its container, so that mutations reach the records.
tail -c +2049 "$TOP/tests/sheets/fixtures/formula-results.xls" | head -c 2249 > "$WORK/seeds/bare-records"
fuzz_run "$WORK/xls_fuzz" -rss_limit_mb=1024 -max_len=16384
