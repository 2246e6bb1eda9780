#!/usr/bin/env bash
# The proxy worker process (tavrel --proxy-worker) against tinyproxy when many connections
# come at once, and its CONNECT tunnel against a direct copy, inside a private network
# namespace (run as root; nothing leaves the namespace).
#   bench/proxy_burst_bench.sh [--save]     (--save writes bench/results/DATE-proxy-burst.md)
# Two workers run side by side: one with the default settings (listen backlog 128) and one
# with SB_PROXY_BACKLOG=1024, the setting the README gives for large rooms. Every run measures
# each path in turn (the order rotates from run to run, so that a busy moment of the shared
# machine falls on all); the report gives the median and the range over the runs.
#   BENCH_RUNS (5), BENCH_SECONDS (3, per request-rate measurement), BENCH_ROUNDS (4 tunnel
#   downloads of 64 MiB per measurement), BENCH_BURSTS (5 bursts of 400 per measurement).
# Needs: see proxy_bench_common.sh.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TOP="$(cd "$HERE/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
RUNS="${BENCH_RUNS:-5}"
SECS="${BENCH_SECONDS:-3}"
ROUNDS="${BENCH_ROUNDS:-4}"
BURSTS="${BENCH_BURSTS:-5}"

source "$HERE/proxy_bench_common.sh"
proxy_bench_enter "$0" "$@"
proxy_bench_setup

printf '{"enabled": false, "sites": "", "updated": 0}' > "$W/rules.json"
# start_worker PORT [VAR=VALUE ...]: the worker stops when its standard input ends, so each
# reads a pipe that this shell holds open.
start_worker() {
  local port=$1
  shift
  mkfifo "$W/in$port"
  exec {fd}<>"$W/in$port"
  env SB_PROXY_MAX_PER_IP=1000 SB_PROXY_STAT_SEC=0 "$@" "$BUILD_DIR/src/tavrel" --proxy-worker --port "$port" \
    --bind 127.0.0.1 --rules-file "$W/rules.json" --status-file "$W/worker$port.json" \
    <"$W/in$port" >"$W/out$port" 2>"$W/log$port" &
  for _ in $(seq 100); do grep -q READY "$W/out$port" 2>/dev/null && return; sleep 0.05; done
  echo "the worker on port $port did not start:" >&2
  cat "$W/out$port" "$W/log$port" >&2
  exit 1
}
start_worker 3128
start_worker 3129 SB_PROXY_BACKLOG=1024
sleep 0.3
PID_DEFAULT=$(pgrep -f "tavrel --proxy-worker --port 3128 --bind 127.0.0.1 --rules-file $W" | head -1)
PID_LARGE=$(pgrep -f "tavrel --proxy-worker --port 3129 --bind 127.0.0.1 --rules-file $W" | head -1)

declare -A VIA=([worker]=127.0.0.1:3128 [worker-1024]=127.0.0.1:3129 [tinyproxy]=127.0.0.1:8888 [direct]="")
# Connections the listen queues of this namespace turned away so far.
overflows() { awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") c = i; h = 1 } else print $c }' /proc/net/netstat; }
# rotate N WORDS...: the words, starting at the N-th (modulo their number).
rotate() { local n=$1; shift; local a=("$@"); local k; for ((k = 0; k < ${#a[@]}; k++)); do echo "${a[(k + n) % ${#a[@]}]}"; done; }
via_args() { [ -n "${VIA[$1]}" ] && echo "--via ${VIA[$1]}"; }

RAW="$W/raw.txt"
: > "$RAW"
for ((run = 0; run < RUNS; run++)); do
  echo "run $((run + 1)) of $RUNS ..." >&2
  for C in 10 100 400; do
    for path in $(rotate $((run + C)) worker worker-1024 tinyproxy); do
      o=$(overflows)
      # shellcheck disable=SC2046
      r=$("$LOAD" http --target 10.9.0.2:8080 $(via_args $path) --name origin.test:8080 --conns $C --seconds "$SECS")
      echo "$run rate $C $path $r overflows=$(($(overflows) - o))" >> "$RAW"
    done
  done
  for path in $(rotate $run worker worker-1024 tinyproxy); do
    o=$(overflows)
    # shellcheck disable=SC2046
    r=$("$LOAD" burst --target 10.9.0.2:8080 $(via_args $path) --name origin.test:8080 --conns 400 --rounds "$BURSTS")
    echo "$run burst 400 $path $r overflows=$(($(overflows) - o))" >> "$RAW"
  done
  for path in $(rotate $run direct worker tinyproxy); do
    # shellcheck disable=SC2046
    r=$("$LOAD" tunnel --target 10.9.0.2:8080 $(via_args $path) --name origin.test:8080 --path /big.bin --rounds "$ROUNDS")
    echo "$run tunnel 0 $path $r" >> "$RAW"
  done
done

OUT="$W/report.md"
{
  echo "# Class proxy under bursts of connections: the worker process against tinyproxy, $(date +%F)"
  echo
  echo "Command: \`BENCH_RUNS=$RUNS BENCH_SECONDS=$SECS BENCH_ROUNDS=$ROUNDS BENCH_BURSTS=$BURSTS bench/proxy_burst_bench.sh $*\`" \
       "(as root, in $(basename "$TOP") at $(git -C "$TOP" describe --always --dirty 2>/dev/null || echo "?"))."
  proxy_bench_machine
  echo "Origin: nginx on 10.9.0.2:8080 (1 KiB page, 64 MiB file) in a network namespace of its own, reached over a veth pair;" \
       "proxies and clients on 127.0.0.1 of the bench's private namespace."
  echo "worker: \`tavrel --proxy-worker\` with its defaults (listen backlog \`SB_PROXY_BACKLOG\` 128, tunnel chunk 64 KiB)," \
       "except \`SB_PROXY_MAX_PER_IP=1000\` (every client here shares 127.0.0.1) and \`SB_PROXY_STAT_SEC=0\`;" \
       "worker-1024: the same with \`SB_PROXY_BACKLOG=1024\`. $(tinyproxy -v 2>&1 | head -1) with MaxClients 1000" \
       "(it listens with a backlog of 1024). net.core.somaxconn: $(cat /proc/sys/net/core/somaxconn)."
  echo "$RUNS runs; in each the paths take turns. Figures: median over the runs, (min–max) after it;" \
       "ratios are taken run by run against tinyproxy (or the direct copy) of the same run."
  echo
  python3 - "$RAW" "$SECS" "$BURSTS" "$ROUNDS" <<'PY'
import statistics, sys
raw, secs, bursts, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
rows = {}
for line in open(raw):
    run, kind, conns, path, *kv = line.split()
    rows[(kind, int(conns), path, int(run))] = {k: float(v) for k, v in (x.split("=") for x in kv)}
runs = sorted({k[3] for k in rows})

def series(kind, conns, path, key):
    return [rows[(kind, conns, path, r)][key] for r in runs]

def ratios(kind, conns, path, peer, key):
    return [rows[(kind, conns, path, r)][key] / rows[(kind, conns, peer, r)][key]
            if rows[(kind, conns, peer, r)][key] > 0 else float("nan") for r in runs]

def fig(values, fmt):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}–{fmt.format(max(values))})"

print(f"## One request per connection, {secs} s per measurement")
print()
print("| conns | path | req/s | p99 ms | listen overflows | req/s vs tinyproxy | p99 vs tinyproxy |")
print("|---|---|---|---|---|---|---|")
for c in (10, 100, 400):
    for p in ("worker", "worker-1024", "tinyproxy"):
        rate, p99, ovf = (series("rate", c, p, k) for k in ("rps", "p99_ms", "overflows"))
        rr, pr = ("1.00", "1.00") if p == "tinyproxy" else (
            fig(ratios("rate", c, p, "tinyproxy", "rps"), "{:.2f}"), fig(ratios("rate", c, p, "tinyproxy", "p99_ms"), "{:.2f}"))
        print(f"| {c} | {p} | {fig(rate, '{:.0f}')} | {fig(p99, '{:.1f}')} | {fig(ovf, '{:.0f}')} | {rr} | {pr} |")
print()
print(f"## 400 connections opened at the same moment, {bursts} bursts per measurement")
print()
print("A connection attempt that a full listen queue turns away is tried again by the client after one second.")
print()
print("| path | p99 ms | slowest ms | connections that took 1 s or more | listen overflows | p99 vs tinyproxy |")
print("|---|---|---|---|---|---|")
for p in ("worker", "worker-1024", "tinyproxy"):
    p99, mx, retried, ovf = (series("burst", 400, p, k) for k in ("p99_ms", "max_ms", "retried", "overflows"))
    pr = "1.00" if p == "tinyproxy" else fig(ratios("burst", 400, p, "tinyproxy", "p99_ms"), "{:.2f}")
    print(f"| {p} | {fig(p99, '{:.1f}')} | {fig(mx, '{:.1f}')} | {fig(retried, '{:.0f}')} | {fig(ovf, '{:.0f}')} | {pr} |")
print()
print(f"## CONNECT tunnel against a direct copy, {rounds} downloads of 64 MiB per measurement")
print()
print("| path | MB/s | vs direct copy |")
print("|---|---|---|")
for p, name in (("direct", "direct copy"), ("worker", "worker CONNECT"), ("tinyproxy", "tinyproxy CONNECT")):
    r = "1.00" if p == "direct" else fig(ratios("tunnel", 0, p, "direct", "mbps"), "{:.2f}")
    print(f"| {name} | {fig(series('tunnel', 0, p, 'mbps'), '{:.0f}')} | {r} |")
errors = sum(v.get("errors", 0) for v in rows.values())
print()
print(f"Failed requests over all measurements: {errors:.0f}.")
PY
  echo
  echo "Memory after the runs: worker $(mem "$PID_DEFAULT"); worker-1024 $(mem "$PID_LARGE"); tinyproxy $(mem "$TINY_PID")"
} > "$OUT"

cat "$OUT"
if [ "${1:-}" = "--save" ]; then
  mkdir -p "$HERE/results"
  cp "$OUT" "$HERE/results/$(date +%F)-proxy-burst.md"
fi
