#!/usr/bin/env bash
# Wake-ups of an idle console: no student, the proxy off. The console (a fresh program folder,
# so its saved proxy switch is off) runs in a network namespace of its own, where its servers
# have their ports to themselves and nothing leaves the machine; beside it, in the same window
# of time, two Tk windows (wish): one that updates a clock label every second, as the console's
# top bar does, and a bare one. Each is counted from /proc as the voluntary and involuntary
# context switches of all its threads, and printed per second against the target of 5 a second.
# Runs on its own Xvfb with openbox. Usage: bench/idle/idle_wakeups.sh [seconds, default 20]
# CONSOLE_EXE=path measures another build of the console (its ico/ and img/ beside it).
set -euo pipefail
TOP="$(cd "$(dirname "$0")/../.." && pwd)"
SECS="${1:-20}"
TARGET=5
source "$TOP/scripts/common.sh"
build_console
FORCE_XVFB=1 ensure_display
tmp="$(mktemp -d)"
console=""
launcher=""
peer=""
bare=""
cleanup() {
  local p
  for p in $console $peer $bare; do kill "$p" 2>/dev/null || true; done
  for p in $launcher $peer $bare; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
  stop_display
}
trap cleanup EXIT

# A program folder of its own: the executable with its icons and pictures, no saved settings.
EXE="${CONSOLE_EXE:-$BUILD_DIR/src/tavrel}"
mkdir -p "$tmp/program/config" "$tmp/work" "$tmp/run"
cp "$EXE" "$tmp/program/tavrel"
cp -r "$(dirname "$EXE")/ico" "$(dirname "$EXE")/img" "$tmp/program/"
export SB_TIME_SERVERS="http://127.0.0.1:9/" SB_ROUTE_PROBE_ADDRESSES="127.0.0.1" XDG_RUNTIME_DIR="$tmp/run"

(cd "$tmp/work" && TAVREL_INSTANCE_NAME="idle-bench-$$" exec unshare -rn sh -c 'ip link set lo up && exec "$0"' \
  "$tmp/program/tavrel" >"$tmp/console.log" 2>&1) &
launcher=$!
cat >"$tmp/clock.tcl" <<'EOF'
wm title . clock
label .l
pack .l
proc tick {} { .l configure -text [clock format [clock seconds] -format %H:%M:%S]; after 1000 tick }
tick
EOF
wish "$tmp/clock.tcl" -name benchclock &
peer=$!
echo 'wm title . bare; label .l -text x; pack .l' >"$tmp/bare.tcl"
wish "$tmp/bare.tcl" -name benchbare &
bare=$!

# The console's own process (below the namespace's shell, which it replaces).
for _ in $(seq 200); do
  console="$(pgrep -f "^$tmp/program/tavrel" | head -1 || true)"
  [ -n "$console" ] && break
  sleep 0.05
done
[ -n "$console" ] || { echo "the console did not start" >&2; cat "$tmp/console.log" >&2; exit 1; }
until xdotool search --onlyvisible --class Tavrel >/dev/null 2>&1; do sleep 0.1; done
until grep -q "TCP服务器启动" "$tmp/console.log"; do sleep 0.1; done
sleep 5  # start-up's own work settles (first scrolling checks, the clock's first query)

# "tid voluntary involuntary" for every thread of a process.
switches() {
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
      END {print tid, v, n}' "$t/status" 2>/dev/null || true
  done | sort
}
# Threads seen waiting in poll() with a time-out of about 250 ms (the accept loops' polls).
polling=""
sample_polls() {
  for t in /proc/"$console"/task/*; do
    read -r nr _ _ timeout _ <"$t/syscall" 2>/dev/null || continue
    if [ "$nr" = 7 ] && [ $((timeout)) -ge 200 ] && [ $((timeout)) -le 250 ]; then polling="$polling ${t##*/}"; fi
  done
}

switches "$console" >"$tmp/c0"
switches "$peer" >"$tmp/p0"
switches "$bare" >"$tmp/b0"
end=$((SECONDS + SECS))
while [ $SECONDS -lt $end ]; do
  sample_polls
  sleep 0.5
done
switches "$console" >"$tmp/c1"
switches "$peer" >"$tmp/p1"
switches "$bare" >"$tmp/b1"

rate() { awk -v s="$SECS" '{printf "%.2f", $1 / s}' <<<"$1"; }
echo "machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "idle console ($EXE), no student, proxy off; context switches over ${SECS} s (voluntary + involuntary):"
total=0
loops=0
while read -r tid v0 n0 v1 n1; do
  d=$(((v1 - v0) + (n1 - n0)))
  total=$((total + d))
  role="thread"
  [ "$tid" = "$console" ] && role="UI thread"
  if [[ " $polling " == *" $tid "* ]]; then role="accept loop (250 ms poll)"; loops=$((loops + d)); fi
  printf '  %-8s %-26s voluntary %5d  involuntary %5d  %6s/s\n' "$tid" "$role" $((v1 - v0)) $((n1 - n0)) "$(rate $d)"
done < <(join "$tmp/c0" "$tmp/c1")
sum() { join "$1" "$2" | awk '{s += ($4 - $2) + ($5 - $3)} END {print s + 0}'; }
ptotal=$(sum "$tmp/p0" "$tmp/p1")
btotal=$(sum "$tmp/b0" "$tmp/b1")
echo "console: $(rate $total)/s   target: ${TARGET}/s   console / target: $(awk -v a="$total" -v s="$SECS" -v t="$TARGET" 'BEGIN {printf "%.2f", a / s / t}')"
if [ "$loops" -gt 0 ]; then
  echo "  of which the accept loops' polls: $(rate $loops)/s; without them: $(rate $((total - loops)))/s"
fi
echo "Tk window with a clock each second (wish), same ${SECS} s: $(rate "$ptotal")/s   console / it: $(awk -v a="$total" -v b="$ptotal" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')"
echo "bare Tk window (wish), same ${SECS} s: $(rate "$btotal")/s"
