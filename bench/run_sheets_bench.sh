#!/usr/bin/env bash
# Runs the spreadsheet benchmark and its openpyxl peer in the same run, in turns, and prints
# the C++/openpyxl ratios of the median times. Usage: bench/run_sheets_bench.sh [ROUNDS] [N]
set -euo pipefail
TOP="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
ROUNDS="${1:-3}"
N="${2:-30}"
PY=/usr/bin/python3   # Debian's python3, which has python3-openpyxl

source "$TOP/scripts/common.sh"
configure_tests || true
cmake --build "$BUILD_DIR" --target bench_sheets -- --quiet
BIN="$BUILD_DIR/bench/bench_sheets"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

"$PY" "$TOP/bench/sheets_peer.py" make "$WORK/big.xlsx" 2000
mkdir -p "$WORK/c" "$WORK/p"

echo "machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "openpyxl $("$PY" -c 'import openpyxl; print(openpyxl.__version__)'), $N timed runs per measurement, $ROUNDS rounds"
median_of() { sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p'; }
for job in read write; do
  arg="$WORK/big.xlsx"
  for r in $(seq "$ROUNDS"); do
    if [ "$job" = write ]; then carg="$WORK/c"; parg="$WORK/p"; else carg="$arg"; parg="$arg"; fi
    c=$("$BIN" "$job" "$carg" "$N" | median_of)
    p=$("$PY" "$TOP/bench/sheets_peer.py" "$job" "$parg" "$N" | median_of)
    ratio=$(awk -v a="$c" -v b="$p" 'BEGIN { printf "%.3f", a / b }')
    speed=$(awk -v a="$c" -v b="$p" 'BEGIN { printf "%.1f", b / a }')
    echo "$job round $r: C++ ${c} ms, openpyxl ${p} ms, ratio C++/openpyxl ${ratio} (${speed}x faster)"
  done
done
