#!/usr/bin/env bash
# Installs what the console and the tests need and is missing (scripts/packages.txt and
# scripts/test-packages.txt), builds the console and the tests (and, with
# TAVREL_BUILD_BENCHMARKS=1, the benchmarks), and runs every test under its own Xvfb and
# openbox. Arguments go to ctest; finding no test at all is a failure.
source "$(dirname "$0")/scripts/common.sh"
ensure_packages packages.txt test-packages.txt
build_tests
FORCE_XVFB=1 ensure_display
# No test reaches a public host: the clock's sources and the route probes stay on loopback
# unless a test gives its own.
export SB_TIME_SERVERS="${SB_TIME_SERVERS:-http://127.0.0.1:9/}"
export SB_ROUTE_PROBE_ADDRESSES="${SB_ROUTE_PROBE_ADDRESSES:-127.0.0.1}"
if [ "$(id -u)" -ne 0 ]; then
  step "Not root: the tests that need a private network namespace report as skipped"
fi
cd "$BUILD_DIR"
step "Running the tests (ctest -j$(nproc))…"
ctest -j"$(nproc)" --output-on-failure --no-tests=error --timeout 600 "$@" </dev/null
