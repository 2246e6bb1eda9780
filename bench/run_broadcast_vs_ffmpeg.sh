#!/usr/bin/env bash
# The screen broadcast against ffmpeg on one office-like 1920 x 1080 screen whose page keeps
# scrolling (bench/office_screen.tcl on an Xvfb of its own), in a classroom network of its own.
#   bench/run_broadcast_vs_ffmpeg.sh [SECONDS]     (as root; 20 s per sender by default)
# Installs ffmpeg when it is missing (it is the benchmark's peer, not a dependency of the
# console or its tests).
source "$(dirname "$0")/../scripts/common.sh"
SECONDS_PER_SENDER="${1:-20}"
if ! command -v ffmpeg >/dev/null; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ffmpeg >/dev/null
fi
ensure_packages
build
cmake --build "$BUILD_DIR" --target bench_broadcast_vs_ffmpeg -- --quiet

start_xvfb
wish "$TOP/bench/office_screen.tcl" 3 &
WISH_PID=$!
trap 'kill "$WISH_PID" "$XVFB_PID" 2>/dev/null || true' EXIT
sleep 2
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(. /etc/os-release; echo "$PRETTY_NAME")"
echo "ffmpeg: $(ffmpeg -version | head -1)"
XVFB_PID="$XVFB_PID" "$BUILD_DIR/bench/bench_broadcast_vs_ffmpeg" "$SECONDS_PER_SENDER"
