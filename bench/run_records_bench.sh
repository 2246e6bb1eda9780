#!/usr/bin/env bash
# Runs the report benchmark and its openpyxl peer on the same ledger of a school year, in
# turns, and prints the C++/openpyxl ratios of the median times.
# Usage: bench/run_records_bench.sh [ROUNDS] [N] [CLASSES BLOCKS STUDENTS]
set -euo pipefail
TOP="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
ROUNDS="${1:-3}"
N="${2:-5}"
CLASSES="${3:-30}"
BLOCKS="${4:-260}"
STUDENTS="${5:-30}"
PY=/usr/bin/python3   # Debian's python3, which has python3-openpyxl

source "$TOP/scripts/common.sh"
configure_tests || true
cmake --build "$BUILD_DIR" --target bench_records -- --quiet
BIN="$BUILD_DIR/bench/bench_records"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

"$BIN" make "$WORK/stu_attendance.xlsx" "$CLASSES" "$BLOCKS" "$STUDENTS"
echo "machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "openpyxl $("$PY" -c 'import openpyxl; print(openpyxl.__version__)'), $N timed runs per measurement, $ROUNDS rounds"
median_of() { sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p'; }
for job in class usage names; do
  for r in $(seq "$ROUNDS"); do
    c=$("$BIN" "$job" "$WORK/stu_attendance.xlsx" "$N" | median_of)
    p=$("$PY" "$TOP/bench/records_peer.py" "$job" "$WORK/stu_attendance.xlsx" "$N" | median_of)
    ratio=$(awk -v a="$c" -v b="$p" 'BEGIN { printf "%.3f", a / b }')
    speed=$(awk -v a="$c" -v b="$p" 'BEGIN { printf "%.1f", b / a }')
    echo "$job round $r: C++ ${c} ms, openpyxl ${p} ms, ratio C++/openpyxl ${ratio} (${speed}x faster)"
  done
done
# The append a capture makes to that ledger (no peer: openpyxl would load and save it whole).
for r in $(seq "$ROUNDS"); do
  echo "append round $r: C++ $("$BIN" append "$WORK/stu_attendance.xlsx" "$N" | median_of) ms"
done
