#!/usr/bin/env bash
# The request-head fuzz target for longer than the test suite runs it.
#   bench/proxy_head_fuzz.sh [SECONDS=300] [WORK_DIR]   (WORK_DIR keeps the corpus between runs)
exec bash "$(dirname "$0")/../tests/proxy/fuzz/run_head_fuzz.sh" "${1:-300}" "${2:-}"
