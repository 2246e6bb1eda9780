#!/usr/bin/env bash
# Wake-ups of an idle console, no student: first with the class proxy off, then with it on (the
# saved proxy switch of a fresh program folder ticked, so the console starts its proxy worker
# at start-up; nothing is served). Each console runs in a network namespace of its own, where
# its servers and the worker have their ports to themselves and nothing leaves the machine;
# beside it, in the same window of time, two Tk windows (wish): one that updates a clock label
# every second, as the console's top bar does, and a bare one. Each process is counted from
# /proc as the voluntary and involuntary context switches of all its threads, per thread and
# per second, against the target of 5 a second for the console and its worker together.
# Runs on its own Xvfb with openbox. Usage: bench/idle/idle_wakeups.sh [seconds, default 60]
# CONSOLE_EXE=path measures another build of the console (its ico/ and img/ beside it).
# IDLE_ROUNDS="off on on-disk" (the default) names the rounds to run. The console keeps its
# temporary state (the worker's status file among it) in $XDG_RUNTIME_DIR, which a desktop
# session has on a memory file system (/run/user/<uid>): the rounds "off" and "on" give it a
# folder in /dev/shm likewise; "on-disk" is the proxy on with that folder below /tmp (on the
# disk where /tmp is no memory file system), as for a console started outside a desktop session.
set -euo pipefail
TOP="$(cd "$(dirname "$0")/../.." && pwd)"
SECS="${1:-60}"
TARGET=5
ROUNDS="${IDLE_ROUNDS:-off on on-disk}"
PROXY_PORT=18808  # inside the console's own namespace: no other program has it
source "$TOP/scripts/common.sh"
build_console
FORCE_XVFB=1 ensure_display
tmp="$(mktemp -d)"
# The file system a folder is on (ext4 where `stat -f` can only say ext2/ext3; of mounts stacked
# on one place, the top one).
fs_type() { findmnt -n -o FSTYPE -T "$1" 2>/dev/null | tail -n 1 || stat -f -c %T "$1"; }
memory_parent=/tmp
[ "$(fs_type /dev/shm 2>/dev/null || true)" = tmpfs ] && memory_parent=/dev/shm
memory_root="$(mktemp -d "$memory_parent/idle-bench.XXXXXX")"
console=""
launcher=""
peer=""
bare=""
stop_console() {
  [ -n "$console" ] && kill "$console" 2>/dev/null || true
  [ -n "$launcher" ] && wait "$launcher" 2>/dev/null || true
  console=""
  launcher=""
}
cleanup() {
  local p
  stop_console
  for p in $peer $bare; do kill "$p" 2>/dev/null || true; done
  for p in $peer $bare; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp" "$memory_root"
  stop_display
}
trap cleanup EXIT

EXE="${CONSOLE_EXE:-$BUILD_DIR/src/tavrel}"
export SB_TIME_SERVERS="http://127.0.0.1:9/" SB_ROUTE_PROBE_ADDRESSES="127.0.0.1" SB_PROXY_SHARED_PORT="$PROXY_PORT"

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

# "tid voluntary involuntary" for every thread of a process.
switches() {
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
      END {print tid, v, n}' "$t/status" 2>/dev/null || true
  done | sort
}
# What a thread waits in: its name, and the system call it is blocked in (with the time-out of
# a poll), as "name:call".
waits_in() {
  local t="/proc/$1/task/$2" nr a1 a2 a3 call
  read -r nr a1 a2 a3 a4 _ <"$t/syscall" 2>/dev/null || { echo "?"; return; }
  case "$nr" in
    0) call=read ;; 7) call="poll($(($a3 << 32 >> 32))ms)" ;; 23) call=select ;; 35) call=nanosleep ;; 202) call=futex ;;
    230) call=clock_nanosleep ;; 232) call="epoll_wait($(($a4 << 32 >> 32))ms)" ;; 271) call=ppoll ;;
    281) call=epoll_pwait ;;
    running) call=running ;; *) call="syscall $nr" ;;
  esac
  echo "$(cat "$t/comm" 2>/dev/null || echo '?'):$call"
}
rate() { awk -v n="$1" -v s="$SECS" 'BEGIN {printf "%.2f", n / s}'; }
sum() { join "$1" "$2" | awk '{s += ($4 - $2) + ($5 - $3)} END {print s + 0}'; }
# Prints the threads of one process and sets `total` to its sum.
report_process() {
  local label="$1" pid="$2" before="$3" after="$4" tid v0 n0 v1 n1 d role
  total=0
  while read -r tid v0 n0 v1 n1; do
    d=$(((v1 - v0) + (n1 - n0)))
    total=$((total + d))
    role="$(waits_in "$pid" "$tid")"
    [ "$tid" = "$pid" ] && role="main $role"
    printf '  %-8s %-8s %-34s voluntary %5d  involuntary %5d  %6s/s\n' "$label" "$tid" "$role" $((v1 - v0)) \
      $((n1 - n0)) "$(rate $d)"
  done < <(join "$before" "$after")
}

# One round: a fresh program folder, the console started with the proxy off or on, counted for
# SECS seconds after start-up has settled.
run_round() {
  local mode="$1" dir="$tmp/$1" worker="" runtime status_file
  runtime="$memory_root/$mode"
  [ "$mode" = on-disk ] && runtime="$dir/run"
  mkdir -p "$dir/program/config" "$dir/work" "$runtime"
  cp "$EXE" "$dir/program/tavrel"
  cp -r "$(dirname "$EXE")/ico" "$(dirname "$EXE")/img" "$dir/program/"
  if [ "$mode" != off ]; then
    printf '[ProxySettings]\r\nhttp_enabled = True\r\nhttp_port = 808\r\nenable_proxy = True\r\n' >"$dir/program/config/dl.ini"
  fi
  status_file="$runtime/sb_proxy/worker.json"
  (cd "$dir/work" && XDG_RUNTIME_DIR="$runtime" TAVREL_INSTANCE_NAME="idle-bench-$$-$mode" \
    exec unshare -rn sh -c 'ip link set lo up && exec "$0"' "$dir/program/tavrel" >"$dir/console.log" 2>&1) &
  launcher=$!
  # The console's own process (below the namespace's shell, which it replaces).
  for _ in $(seq 200); do
    console="$(pgrep -f "^$dir/program/tavrel" | head -1 || true)"
    [ -n "$console" ] && break
    sleep 0.05
  done
  [ -n "$console" ] || { echo "the console did not start" >&2; cat "$dir/console.log" >&2; exit 1; }
  until xdotool search --onlyvisible --class Tavrel >/dev/null 2>&1; do sleep 0.1; done
  until grep -q "TCP服务器启动" "$dir/console.log"; do sleep 0.1; done
  if [ "$mode" != off ]; then
    for _ in $(seq 300); do
      worker="$(pgrep -P "$console" -f -- '--proxy-worker' | head -1 || true)"
      [ -n "$worker" ] && [ -s "$status_file" ] && break
      sleep 0.1
    done
    if [ -z "$worker" ] || [ ! -s "$status_file" ]; then
      echo "the proxy worker did not start" >&2
      cat "$dir/console.log" >&2
      exit 1
    fi
  fi
  sleep 5  # start-up's own work settles (first scrolling checks, the clock's first query)

  switches "$console" >"$dir/c0"
  [ -n "$worker" ] && switches "$worker" >"$dir/w0"
  switches "$peer" >"$dir/p0"
  switches "$bare" >"$dir/b0"
  sleep "$SECS"
  switches "$console" >"$dir/c1"
  [ -n "$worker" ] && switches "$worker" >"$dir/w1"
  switches "$peer" >"$dir/p1"
  switches "$bare" >"$dir/b1"

  echo
  echo "round $mode: idle console ($EXE), no student, proxy ${mode%-disk}, temporary state in $runtime" \
    "($(fs_type "$runtime") file system); context switches over ${SECS} s (voluntary + involuntary):"
  local ctotal wtotal=0 ptotal btotal both
  report_process console "$console" "$dir/c0" "$dir/c1"
  ctotal=$total
  if [ -n "$worker" ]; then
    report_process worker "$worker" "$dir/w0" "$dir/w1"
    wtotal=$total
  fi
  ptotal=$(sum "$dir/p0" "$dir/p1")
  btotal=$(sum "$dir/b0" "$dir/b1")
  both=$((ctotal + wtotal))
  echo "console: $(rate $ctotal)/s   worker: $(rate $wtotal)/s   together: $(rate $both)/s   target: ${TARGET}/s" \
    "  together / target: $(awk -v a="$both" -v s="$SECS" -v t="$TARGET" 'BEGIN {printf "%.2f", a / s / t}')"
  echo "Tk window with a clock each second (wish), same ${SECS} s: $(rate "$ptotal")/s   together / it:" \
    "$(awk -v a="$both" -v b="$ptotal" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')"
  echo "bare Tk window (wish), same ${SECS} s: $(rate "$btotal")/s"
  stop_console
  # The worker ends when its standard input closes with the console.
  [ -z "$worker" ] || for _ in $(seq 100); do kill -0 "$worker" 2>/dev/null || break; sleep 0.1; done
}

echo "machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in $ROUNDS; do run_round "$mode"; done
