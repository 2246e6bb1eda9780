#!/usr/bin/env bash
# The console's screen broadcast against ffmpeg on one office-like 1920 x 1080 screen whose page
# keeps scrolling (bench/office_screen.tcl on an Xvfb of its own, with openbox, so that the
# console's window iconifies as on a desktop), in a classroom network of its own.
#   bench/run_broadcast_vs_ffmpeg.sh [SECONDS] [ROUNDS]   (as root; 20 s per sender, 1 round)
# Installs ffmpeg when it is missing (it is the benchmark's peer, not a dependency of the
# console or its tests).
source "$(dirname "$0")/../scripts/common.sh"
SECONDS_PER_SENDER="${1:-20}"
ROUNDS="${2:-1}"
if ! command -v ffmpeg >/dev/null; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ffmpeg >/dev/null
fi
ensure_packages packages.txt test-packages.txt
build_tests
cmake --build "$BUILD_DIR" --target bench_broadcast_vs_ffmpeg -- --quiet

start_xvfb
openbox >/dev/null 2>&1 &
WM_PID=$!
for _ in $(seq 50); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
  sleep 0.1
done
wish "$TOP/bench/office_screen.tcl" 3 &
WISH_PID=$!
trap 'kill "$WISH_PID" "$WM_PID" "$XVFB_PID" 2>/dev/null || true' EXIT
# The screen is ready once its window is mapped.
for _ in $(seq 100); do
  if xwininfo -root -tree 2>/dev/null | grep -qi 'office_screen'; then break; fi
  sleep 0.1
done
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(. /etc/os-release; echo "$PRETTY_NAME")"
echo "build: $(grep -m1 CMAKE_BUILD_TYPE "$BUILD_DIR/CMakeCache.txt"), $(git -C "$TOP" rev-parse --short HEAD)$(git -C "$TOP" diff --quiet HEAD -- src bench tests || echo ' + local changes')"
echo "ffmpeg: $(ffmpeg -version | head -1)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rc=0
XVFB_PID="$XVFB_PID" "$BUILD_DIR/bench/bench_broadcast_vs_ffmpeg" "$SECONDS_PER_SENDER" "$ROUNDS" || rc=$?
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
