#!/usr/bin/env bash
# Builds and runs the sign-in burst benchmark on a display of its own.
# Usage: bench/run_signin_burst_bench.sh [ROUNDS]
set -euo pipefail
TOP="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
# shellcheck source=../scripts/common.sh
source "$TOP/scripts/common.sh"
[ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$TOP" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target bench_signin_burst -- --quiet
FORCE_XVFB=1 ensure_display
echo "machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
"$BUILD_DIR/bench/bench_signin_burst" "${1:-20}" | grep -v '^\(收到客户端请求\|发送响应\|学生信息已更新\)'
