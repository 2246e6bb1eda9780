#!/usr/bin/env bash
# Builds one benchmark program and runs it on a display of its own, without the console's
# per-request log lines.
# Usage: bench/run_on_display.sh TARGET [ARGS ...]
set -euo pipefail
TOP="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"
# shellcheck source=../scripts/common.sh
source "$TOP/scripts/common.sh"
target="$1"
shift
configure_tests || true
cmake --build "$BUILD_DIR" --target "$target" -- --quiet
FORCE_XVFB=1 ensure_display
echo "machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
"$BUILD_DIR/bench/$target" "$@" | grep -v '^\(收到客户端请求\|发送响应\|学生信息已更新\|处理客户端\|\[签到日志\]\)'
