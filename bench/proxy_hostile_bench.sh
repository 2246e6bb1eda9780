#!/usr/bin/env bash
# Hostile student machines against the proxy worker process (tavrel --proxy-worker), inside a
# private network namespace (run as root; nothing leaves the namespace).
#   bench/proxy_hostile_bench.sh [--save]   (--save writes bench/results/DATE-proxy-hostile.md)
# Each case runs against a worker of its own (the caps given), the honest machines asking for
# the origin's 1 KiB page one request after another (200 ms apart), each from an address of
# its own:
#   noread: SB_PROXY_MAX_CONN=16 SB_PROXY_MAX_PER_IP=4. Machine 127.0.0.50 opens a connection
#     every 5 ms for 3 s, each with a receive buffer of 2 KiB, asking for a 256 KiB file whose
#     reply it never reads, and holds them all 10 s more; meanwhile 127.0.0.51 asks.
#   noread-64m: the same with the 64 MiB file, whose replies fill every buffer on the way.
#   silent-16: SB_PROXY_MAX_CONN=16. 127.0.0.60 keeps 48 connections open that send nothing (a
#     new one for each the proxy closes); five machines (127.0.0.71 to .75) ask for 20 s.
#   silent-600: the default caps; 20 machines (127.0.1.1 to .20) keep 48 such connections each;
#     the same five ask for 20 s.
#   hangup-head / hangup-silent: SB_PROXY_MAX_CONN=16. 16 idle tunnels from four machines,
#     then a 17th connection (that has sent its request, or nothing) which its machine closes
#     after 0.2 s; the tunnels are then left quiet for 8 s, longer than the 5 s after which a
#     quiet connection may be closed to make room.
# The worker's threads and descriptors (/proc/PID/status, /proc/PID/fd) are counted every
# 20 ms: idle before the case, the most during it, and 3 s after its hostile machines have
# closed everything; its counters come from its status file.
#   BENCH_RUNS (2): each case that many times. BENCH_CASES: the cases to run (all).
#   BENCH_WORKERS ("this=BUILD_DIR/src/tavrel"): NAME=BINARY words, the tavrel binaries to
#     measure (an older build beside this one, say), each case run on each in turn; the load
#     generator is always this build's.
# Needs: see proxy_bench_common.sh.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TOP="$(cd "$HERE/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
RUNS="${BENCH_RUNS:-2}"
CASES="${BENCH_CASES:-noread noread-64m silent-16 silent-600 hangup-head hangup-silent}"
WORKERS="${BENCH_WORKERS:-this=$BUILD_DIR/src/tavrel}"

source "$HERE/proxy_bench_common.sh"
proxy_bench_enter "$0" "$@"
proxy_bench_setup

head -c $((256 * 1024)) /dev/urandom > "$W/www/quarter.bin"
chmod a+r "$W/www/quarter.bin"
printf '{"enabled": false, "sites": "", "updated": 0}' > "$W/rules.json"
PORT=3128
VIA=127.0.0.1:$PORT
ORIGIN=origin.test:8080

# A worker of its own for each case and binary.
start_worker() {
  proxy_bench_worker_start "$WORKER" "$PORT" 127.0.0.1 SB_PROXY_STAT_SEC=0 "$@"
  sleep 1  # its threads settle
}
threads() { awk '/^Threads:/ {print $2}' "/proc/$WORKER_PID/status"; }
fds() { ls "/proc/$WORKER_PID/fd" | wc -l; }

# The sampler: the worker's most threads and descriptors, every 20 ms, until the stop file.
cat > "$W/sample.py" <<'PY'
import os, sys, time
pid, stop, out = sys.argv[1], sys.argv[2], sys.argv[3]
most_t = most_f = 0
while not os.path.exists(stop):
    try:
        t = int([l for l in open(f"/proc/{pid}/status") if l.startswith("Threads:")][0].split()[1])
        f = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, IndexError):
        break
    most_t, most_f = max(most_t, t), max(most_f, f)
    time.sleep(0.02)
open(out, "w").write(f"threads_max={most_t} fds_max={most_f}\n")
PY

# probes SECONDS ADDRESS...: one honest machine per address, asking for SECONDS; their results
# land in $W/probe.ADDRESS.
probes() {
  local secs=$1 ip
  shift
  PROBES=()
  for ip in "$@"; do
    "$LOAD" probe --via "$VIA" --from "$ip" --name "$ORIGIN" --seconds "$secs" >"$W/probe.$ip" &
    PROBES+=($!)
  done
}
# probe_figures ADDRESS...: answered, failed and slowest over the machines.
probe_figures() {
  local ok=0 err=0 worst=0 ip r
  for ip in "$@"; do
    r=$(cat "$W/probe.$ip")
    ok=$((ok + $(val "$r" ok)))
    err=$((err + $(val "$r" errors)))
    worst=$(awk -v a="$worst" -v b="$(val "$r" max_ms)" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "answered=$ok unanswered=$err slowest_ms=$worst"
}

RAW="$W/raw.txt"
: > "$RAW"
run_case() {
  local case=$1 run=$2 name=$3 env=() hostile=() honest=() figures=""
  WORKER=$4
  case $case in
    noread*) env=(SB_PROXY_MAX_CONN=16 SB_PROXY_MAX_PER_IP=4); honest=(127.0.0.51) ;;
    silent-16) env=(SB_PROXY_MAX_CONN=16); honest=(127.0.0.71 127.0.0.72 127.0.0.73 127.0.0.74 127.0.0.75) ;;
    silent-600) env=(); honest=(127.0.0.71 127.0.0.72 127.0.0.73 127.0.0.74 127.0.0.75) ;;
    hangup-*) env=(SB_PROXY_MAX_CONN=16) ;;
  esac
  start_worker "${env[@]}"
  local idle_t idle_f
  idle_t=$(threads)
  idle_f=$(fds)
  rm -f "$W/sample.stop"
  python3 "$W/sample.py" "$WORKER_PID" "$W/sample.stop" "$W/sample.out" &
  local sampler=$!
  case $case in
    noread*)
      local path=/quarter.bin
      [ "$case" = noread-64m ] && path=/big.bin
      "$LOAD" noread --via "$VIA" --from 127.0.0.50 --name "$ORIGIN" --path "$path" --seconds 3 --every-ms 5 \
        --rcvbuf 2048 --hold 10 >"$W/hostile.out" &
      hostile=($!)
      probes 13 "${honest[@]}"
      ;;
    silent-16)
      "$LOAD" silent --via "$VIA" --from 127.0.0.60 --conns 48 --seconds 24 >"$W/hostile.out" &
      hostile=($!)
      sleep 2
      probes 20 "${honest[@]}"
      ;;
    silent-600)
      local ips
      ips=$(seq -s, -f '127.0.1.%g' 1 20)
      "$LOAD" silent --via "$VIA" --from "$ips" --conns 48 --seconds 24 >"$W/hostile.out" &
      hostile=($!)
      sleep 2
      probes 20 "${honest[@]}"
      ;;
    hangup-*)
      "$LOAD" hold --via "$VIA" --from 127.0.0.81,127.0.0.82,127.0.0.83,127.0.0.84 --name 10.9.0.2:8080 --conns 16 \
        --seconds 9 >"$W/hostile.out" &
      hostile=($!)
      for _ in $(seq 200); do grep -q established "$W/hostile.out" 2>/dev/null && break; sleep 0.05; done
      # The 17th: from 127.0.0.1 (no other connection of its machine), closed after 0.2 s.
      (
        exec 3<>/dev/tcp/127.0.0.1/$PORT
        [ "$case" = hangup-head ] && printf 'GET http://%s/index.html HTTP/1.1\r\nHost: %s\r\n\r\n' "$ORIGIN" "$ORIGIN" >&3
        sleep 0.2
      )
      ;;
  esac
  wait "${hostile[@]}" || true
  [ ${#PROBES[@]} -gt 0 ] && { wait "${PROBES[@]}" || true; }
  sleep 3
  touch "$W/sample.stop"
  wait "$sampler" || true
  [ ${#honest[@]} -gt 0 ] && figures=$(probe_figures "${honest[@]}")
  sleep 0.3  # the status file's next write
  echo "$case $run $name idle_threads=$idle_t idle_fds=$idle_f $(cat "$W/sample.out") after_threads=$(threads)" \
       "after_fds=$(fds) $figures refused=$(proxy_bench_quota refused) waited=$(proxy_bench_quota waited) evicted=$(proxy_bench_quota evicted)" \
       "peak=$(proxy_bench_quota peak) $(tr '\n' ' ' <"$W/hostile.out") load=$(cut -d' ' -f1 /proc/loadavg)" >>"$RAW"
  proxy_bench_worker_stop
  PROBES=()
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
PROBES=()
for ((run = 0; run < RUNS; run++)); do
  for case in $CASES; do
    for w in $WORKERS; do
      echo "run $((run + 1)) of $RUNS: $case, worker ${w%%=*} ..." >&2
      run_case "$case" "$run" "${w%%=*}" "${w#*=}"
    done
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

OUT="$W/report.md"
{
  echo "# Hostile student machines against the proxy worker, $(date +%F)"
  echo
  echo "Command: \`BENCH_RUNS=$RUNS BENCH_CASES=\"$CASES\" BENCH_WORKERS=\"$WORKERS\" bench/proxy_hostile_bench.sh $*\`" \
       "(as root, in $(basename "$TOP") at $(git -C "$TOP" describe --always --dirty 2>/dev/null || echo "?"))."
  proxy_bench_machine
  echo "Workers measured: $(for w in $WORKERS; do printf '%s ' "${w%%=*}: \`${w#*=}\`;"; done)load generator: \`$LOAD\`."
  echo "Origin: nginx on 10.9.0.2:8080 (a 1 KiB page and a 256 KiB file) in a network namespace of its own, reached over" \
       "a veth pair; the worker (\`--bind 127.0.0.1\`, \`SB_PROXY_STAT_SEC=0\`, the caps of each case) and every" \
       "student machine on 127.0.0.0/8 of the bench's private namespace."
  echo "Load average (1, 5, 15 min) before: $LOAD_BEFORE; after: $LOAD_AFTER (the machine is shared)."
  echo
  echo "Threads and descriptors: the worker's, idle before the case / the most during it / 3 s after it ended." \
       "Honest requests: answered / not answered, and the slowest answered (ms), over all honest machines." \
       "refused, waited, evicted, peak: the worker's own counters at the end."
  echo
  echo "| case | run | worker | threads | descriptors | honest requests | slowest ms | refused | waited | evicted | peak | hostile machine | load |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  while read -r case run name rest; do
    kv() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$rest"; }
    hostile=$(grep -o '\(opened\|failed\|held\|reopened\|established\|closed_by_proxy\)=[0-9]*' <<<"$rest" | tr '\n' ' ')
    honest="-"; slow="-"
    if [ -n "$(kv answered)" ]; then
      honest="$(kv answered) / $(kv unanswered)"
      slow=$(kv slowest_ms)
    fi
    echo "| $case | $((run + 1)) | $name | $(kv idle_threads) / $(kv threads_max) / $(kv after_threads) |" \
         "$(kv idle_fds) / $(kv fds_max) / $(kv after_fds) | $honest | $slow | $(kv refused) | $(kv waited) |" \
         "$(kv evicted) | $(kv peak) | ${hostile% } | $(kv load) |"
  done <"$RAW"
} >"$OUT"

cat "$OUT"
if [ "${1:-}" = "--save" ]; then
  mkdir -p "$HERE/results"
  cp "$OUT" "$HERE/results/$(date +%F)-proxy-hostile.md"
fi
