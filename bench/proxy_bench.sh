#!/usr/bin/env bash
# The class proxy side by side with tinyproxy and with direct requests, against one nginx
# origin, inside a private network namespace (run as root; nothing leaves the namespace).
#   bench/proxy_bench.sh [--save]        (--save writes bench/results/proxy-YYYY-MM-DD.md)
#   BENCH_PROXY=worker bench/proxy_bench.sh [--save]
#                                        the proxy worker process (tavrel --proxy-worker) in
#                                        place of the in-process engine (results: proxy-worker-*.md)
# Needs: see proxy_bench_common.sh. bench/proxy_burst_bench.sh compares the worker with
# tinyproxy under a burst of connections, over several runs.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TOP="$(cd "$HERE/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
SECONDS_PER_RUN="${BENCH_SECONDS:-5}"

source "$HERE/proxy_bench_common.sh"
proxy_bench_enter "$0" "$@"
proxy_bench_setup
ENGINE="$BUILD_DIR/bench/proxy_bench_engine"

printf '{"enabled": false, "sites": "", "updated": 0}' > "$W/rules.json"
if [ "${BENCH_PROXY:-engine}" = worker ]; then
  # The worker stops when its standard input ends: keep it open with the coprocess pipe.
  coproc ENG { env SB_PROXY_MAX_PER_IP=1000 SB_PROXY_STAT_SEC=0 ${ENGINE_ENV:-} "$BUILD_DIR/src/tavrel" --proxy-worker \
      --port 3128 --bind 127.0.0.1 --rules-file "$W/rules.json" --status-file "$W/worker.json" 2>"$W/engine.log"; }
  read -r _ _ <&"${ENG[0]}"
  sleep 0.5
  ENGINE_PID=$(pgrep -f "tavrel --proxy-worker --port 3128 --bind 127.0.0.1 --rules-file $W" | head -1)
else
  coproc ENG { env SB_PROXY_MAX_PER_IP=1000 SB_PROXY_STAT_SEC=0 ${ENGINE_ENV:-} "$ENGINE" 3128 "$W/rules.json" 2>"$W/engine.log"; }
  read -r _ _ <&"${ENG[0]}"
  sleep 0.5
  ENGINE_PID=$(pgrep -f "proxy_bench_engine 3128 $W" | head -1)
fi

OUT="$W/report.md"
{
  echo "# Class proxy benchmark ($([ "${BENCH_PROXY:-engine}" = worker ] && echo "worker process" || echo "in-process engine")), $(date +%F)"
  echo
  proxy_bench_machine
  echo "Origin: nginx on 10.9.0.2:8080 (1 KiB page, 64 MiB file) in a private network namespace; clients on 127.0.0.1."
  echo "Each request is one connection (Connection: close), ${SECONDS_PER_RUN} s per run."
  echo
  echo "| path | conns | req/s | p50 ms | p90 ms | p99 ms | errors | req/s vs direct | p99 vs tinyproxy |"
  echo "|---|---|---|---|---|---|---|---|---|"
} > "$OUT"

for C in 10 100; do
  D=$("$LOAD" http --target 10.9.0.2:8080 --name origin.test:8080 --conns $C --seconds "$SECONDS_PER_RUN")
  E=$("$LOAD" http --target 10.9.0.2:8080 --via 127.0.0.1:3128 --name origin.test:8080 --conns $C --seconds "$SECONDS_PER_RUN")
  T=$("$LOAD" http --target 10.9.0.2:8080 --via 127.0.0.1:8888 --name origin.test:8080 --conns $C --seconds "$SECONDS_PER_RUN")
  for row in "direct|$D" "engine|$E" "tinyproxy|$T"; do
    name=${row%%|*}; r=${row#*|}
    echo "| $name | $C | $(val "$r" rps) | $(val "$r" p50_ms) | $(val "$r" p90_ms) | $(val "$r" p99_ms) | $(val "$r" errors) |" \
         "$(ratio "$(val "$r" rps)" "$(val "$D" rps)") | $(ratio "$(val "$r" p99_ms)" "$(val "$T" p99_ms)") |" >> "$OUT"
  done
done

{
  echo
  echo "| tunnel (64 MiB, ${BENCH_ROUNDS:-5} rounds) | MB/s | vs direct |"
  echo "|---|---|---|"
} >> "$OUT"
# Rounds of the three paths taken in turn, so that a busy moment of the machine falls on all.
declare -A TB=() TS=()
for ((i = 0; i < ${BENCH_ROUNDS:-5}; i++)); do
  for path in direct engine tinyproxy; do
    case $path in
      direct) via=() ;;
      engine) via=(--via 127.0.0.1:3128) ;;
      tinyproxy) via=(--via 127.0.0.1:8888) ;;
    esac
    r=$("$LOAD" tunnel --target 10.9.0.2:8080 "${via[@]}" --name origin.test:8080 --path /big.bin --rounds 1)
    TB[$path]=$(awk -v a="${TB[$path]:-0}" -v b="$(val "$r" bytes)" 'BEGIN { print a + b }')
    TS[$path]=$(awk -v a="${TS[$path]:-0}" -v b="$(val "$r" secs)" 'BEGIN { print a + b }')
  done
done
mbps() { awk -v b="${TB[$1]}" -v s="${TS[$1]}" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
for row in "direct copy|direct" "engine CONNECT|engine" "tinyproxy CONNECT|tinyproxy"; do
  echo "| ${row%%|*} | $(mbps "${row#*|}") | $(ratio "$(mbps "${row#*|}")" "$(mbps direct)") |" >> "$OUT"
done

printf '{"enabled": true, "sites": "origin.test", "updated": 1}' > "$W/rules.json"
sleep 2.1  # the rules are examined at most every 2 s
"$LOAD" http --target 10.9.0.2:8080 --via 127.0.0.1:3128 --name public.test:8080 --conns 1 --seconds 0.2 --expect 403 >/dev/null
BP=$("$LOAD" http --target 10.9.0.2:8080 --via 127.0.0.1:3128 --name origin.test:8080 --conns 10 --seconds "$SECONDS_PER_RUN")
BB=$("$LOAD" http --target 10.9.0.2:8080 --via 127.0.0.1:3128 --name public.test:8080 --conns 10 --seconds "$SECONDS_PER_RUN" --expect 403)
{
  echo
  echo "| engine, restriction on, 10 conns | req/s | p99 ms | errors |"
  echo "|---|---|---|---|"
  echo "| allowed site (forwarded) | $(val "$BP" rps) | $(val "$BP" p99_ms) | $(val "$BP" errors) |"
  echo "| restricted site (403 block page) | $(val "$BB" rps) | $(val "$BB" p99_ms) | $(val "$BB" errors) |"
  echo
  echo "Memory after the runs: engine $(mem "$ENGINE_PID"); tinyproxy $(mem "$TINY_PID")"
} >> "$OUT"

cat "$OUT"
if [ "${1:-}" = "--save" ]; then
  mkdir -p "$HERE/results"
  if [ "${BENCH_PROXY:-engine}" = worker ]; then cp "$OUT" "$HERE/results/proxy-worker-$(date +%F).md"
  else cp "$OUT" "$HERE/results/proxy-$(date +%F).md"; fi
fi
