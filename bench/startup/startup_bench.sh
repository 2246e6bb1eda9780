#!/usr/bin/env bash
# Start-up to a drawn main window: the console against a bare Tk window (wish) in the same run.
# Runs on its own Xvfb with openbox. Usage: bench/startup/startup_bench.sh [runs]
set -euo pipefail
TOP="$(cd "$(dirname "$0")/../.." && pwd)"
RUNS="${1:-10}"
source "$TOP/scripts/common.sh"
build_console
FORCE_XVFB=1 ensure_display
set +e
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"; stop_display' EXIT
export SB_TIME_SERVERS="http://127.0.0.1:9/" SB_ROUTE_PROBE_ADDRESSES="127.0.0.1" XDG_RUNTIME_DIR="$tmp"

# Milliseconds from exec until a mapped top-level window of the class exists.
time_to_window() {
  local cls="$1"; shift
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 &
  local pid=$!
  until xdotool search --onlyvisible --class "$cls" >/dev/null 2>&1; do sleep 0.01; done
  t1=$(date +%s%N)
  kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  echo $(( (t1 - t0) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo 'wm title . bare; label .l -text x; pack .l' > "$tmp/bare.tcl"
cons=(); bare=()
for i in $(seq "$RUNS"); do
  cons+=("$(cd "$tmp" && TAVREL_INSTANCE_NAME="bench-$$-$i" time_to_window Tavrel "$BUILD_DIR/src/tavrel")")
  bare+=("$(time_to_window Benchwish wish "$tmp/bare.tcl" -name benchwish)")
done
mc=$(printf '%s\n' "${cons[@]}" | median)
mb=$(printf '%s\n' "${bare[@]}" | median)
echo "machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "console start-up to mapped window, median of $RUNS: ${mc} ms (runs: ${cons[*]})"
echo "bare Tk window (wish), median of $RUNS:         ${mb} ms (runs: ${bare[*]})"
awk -v a="$mc" -v b="$mb" 'BEGIN { if (b > 0) printf "ratio console / bare Tk: %.2f\n", a / b }'
