#!/usr/bin/env bash
# The homework upload header fuzz target for longer than the test suite runs it.
#   bench/homework_header_fuzz.sh [SECONDS=600] [WORK_DIR]   (WORK_DIR keeps the corpus between runs)
exec bash "$(dirname "$0")/../tests/homework/fuzz/run_upload_header_fuzz.sh" "${1:-600}" "${2:-}"
