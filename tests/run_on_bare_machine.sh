#!/usr/bin/env bash
# Runs the built tests as on a bare machine: as root, in a network namespace with only loopback
# (no LAN address, no route anywhere) and a mount namespace where /etc/hosts and
# /etc/nsswitch.conf do not exist (a minimal system, a container). The packages and the build
# come first (./test.sh); arguments go to ctest.
#   sudo tests/run_on_bare_machine.sh [-R regex]
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (network and mount namespaces)" >&2
  exit 2
fi
[ -f "$BUILD_DIR/CTestTestfile.cmake" ] || { echo "no build in $BUILD_DIR: run ./test.sh first" >&2; exit 2; }
if [ -z "${TAVREL_BARE_NS:-}" ]; then
  exec unshare --net --mount --fork --kill-child env TAVREL_BARE_NS=1 "$0" "$@"
fi
ip link set lo up
# /etc without the two files: a copy on a tmpfs bound over it, in this mount namespace only.
ETC_COPY="$(mktemp -d /tmp/tavrel-bare-etc-XXXXXX)"
mount -t tmpfs -o mode=0755 tmpfs "$ETC_COPY"
cp -a /etc/. "$ETC_COPY"/
rm -f "$ETC_COPY/hosts" "$ETC_COPY/nsswitch.conf"
mount --bind "$ETC_COPY" /etc
step "Network: $(ip -brief addr | tr -s ' ' | tr '\n' ';') /etc/hosts and /etc/nsswitch.conf hidden"
FORCE_XVFB=1 ensure_display
export SB_TIME_SERVERS="http://127.0.0.1:9/" SB_ROUTE_PROBE_ADDRESSES="127.0.0.1"
cd "$BUILD_DIR"
step "Running the tests (ctest -j$(nproc))…"
rc=0
ctest -j"$(nproc)" --output-on-failure --timeout 600 "$@" </dev/null || rc=$?
umount /etc
umount "$ETC_COPY"
rmdir "$ETC_COPY"
exit "$rc"
