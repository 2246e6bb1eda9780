#!/usr/bin/env bash
# Builds and runs the sign-in burst benchmark on a display of its own.
# Usage: bench/run_signin_burst_bench.sh [ROUNDS]
exec "$(dirname "$0")/run_on_display.sh" bench_signin_burst "${1:-20}"
