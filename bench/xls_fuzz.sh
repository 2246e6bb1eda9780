#!/usr/bin/env bash
# The .xls reader's fuzz target for longer than the test suite runs it.
#   bench/xls_fuzz.sh [SECONDS=300] [WORK_DIR]   (WORK_DIR keeps the corpus between runs)
exec bash "$(dirname "$0")/../tests/sheets/fuzz/run_xls_fuzz.sh" "${1:-300}" "${2:-}"
