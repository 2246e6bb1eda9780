#!/usr/bin/env bash
# Builds the .xls reader's fuzz target with clang's libFuzzer and runs it, seeded with the
# workbooks under tests/sheets/fixtures (bench/xls_fuzz.sh runs it for longer).
#   run_xls_fuzz.sh SECONDS [WORK_DIR]
# WORK_DIR keeps the binary and the corpus (a temporary folder when not given).
set -euo pipefail
SECONDS_TO_RUN="${1:-5}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TOP="$(cd "$HERE/../../.." && pwd)"
WORK="${2:-}"
if [ -z "$WORK" ]; then
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK/corpus" "$WORK/seeds"
CXX="$(command -v clang++ || true)"
if [ -z "$CXX" ]; then
  echo "clang++ is missing (scripts/packages.txt lists clang)" >&2
  exit 3
fi
S="$TOP/src"
# shellcheck disable=SC2046
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$S" $(pkg-config --cflags libzip pugixml) \
  "$S/sheets/cfb.cpp" "$S/sheets/xls_reader.cpp" "$S/sheets/cell.cpp" "$S/sheets/error.cpp" \
  "$S/sheets/xlsx_package.cpp" "$S/text/pytext.cpp" "$HERE/xls_fuzz.cpp" \
  $(pkg-config --libs libzip pugixml) -o "$WORK/xls_fuzz"
cp "$TOP"/tests/sheets/fixtures/*.xls "$WORK/seeds/"
# The record stream of one of them without its container, so that mutations reach the records.
tail -c +2049 "$TOP/tests/sheets/fixtures/formula-results.xls" | head -c 2249 > "$WORK/seeds/bare-records"
"$WORK/xls_fuzz" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=1024 -max_len=16384 \
  -print_final_stats=1 "$WORK/corpus" "$WORK/seeds" 2>&1 | tail -n 20
exit "${PIPESTATUS[0]}"
