#!/usr/bin/env bash
# Run by hand, not in CI: builds the student-link tests with AddressSanitizer (in build-asan/,
# or $ASAN_BUILD_DIR) and runs every one of them under it, each in a process of its own, on a
# display of its own; among them the application's end while a submission, a seat command
# and an open-window delivery are under way. Tcl and Tk keep memory until the process ends,
# so leaks are not reported (detect_leaks=0). Exit status 0 when every test passed and
# AddressSanitizer reported nothing.
#   tests/asan_studentlink.sh [GTEST_FILTER]
set -euo pipefail
TOP="$(cd "$(dirname "$0")/.." && pwd)"
ASAN_DIR="${ASAN_BUILD_DIR:-$TOP/build-asan}"
FILTER="${1:-*}"
source "$TOP/scripts/common.sh"
ensure_packages packages.txt test-packages.txt

SAN="-fsanitize=address -fno-omit-frame-pointer"
if [ ! -f "$ASAN_DIR/build.ninja" ]; then
  cmake -S "$TOP" -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" >/dev/null
fi
cmake --build "$ASAN_DIR" --target test_studentlink -- --quiet

FORCE_XVFB=1 ensure_display
export SB_TIME_SERVERS="http://127.0.0.1:9/" SB_ROUTE_PROBE_ADDRESSES="127.0.0.1"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=0"

BIN="$ASAN_DIR/tests/test_studentlink"
LOGS="$(mktemp -d)"
# The tests by name ("Suite.Test"), as ctest would run them.
mapfile -t TESTS < <("$BIN" --gtest_list_tests --gtest_filter="$FILTER" |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
echo "${#TESTS[@]} tests under AddressSanitizer; logs in $LOGS"
failed=0
run_one() {
  local name="$1" log="$LOGS/$1.log"
  if timeout 600 "$BIN" --gtest_filter="$name" >"$log" 2>&1 && ! grep -q "ERROR: AddressSanitizer" "$log"; then
    echo "passed  $name"
  else
    echo "FAILED  $name ($log)"
    return 1
  fi
}
for name in "${TESTS[@]}"; do
  run_one "$name" || failed=$((failed + 1))
done
echo "$failed of ${#TESTS[@]} failed"
[ "$failed" -eq 0 ]
