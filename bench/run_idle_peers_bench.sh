#!/usr/bin/env bash
# Builds and runs the idle-peers benchmark on a display of its own.
# Usage: bench/run_idle_peers_bench.sh [ROUNDS]
exec "$(dirname "$0")/run_on_display.sh" bench_idle_peers "${1:-20}"
