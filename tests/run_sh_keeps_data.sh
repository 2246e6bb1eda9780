#!/usr/bin/env bash
# ./run.sh as a teacher uses it, on a copy of this checkout with a program folder of its own:
#   1. the first run moves what runs of an older set-up left in the build tree and the checkout
#      (settings, sign-in logs, the class database) into the program folder;
#   2. settings the teacher changed are saved when the console closes (SIGTERM to ./run.sh);
#   3. after `rm -rf build && ./run.sh` the console finds the same settings and records;
#   4. the console started by ./run.sh writes nothing under build/ (nor anywhere in the checkout);
#   5. with the port right given (setcap), a ./run.sh whose build did not change keeps the
#      installed executable and its right; one that installs a different build over it says
#      that the right is gone and how to give it again;
#   6. a ./run.sh that ended leaves no X socket of its virtual display.
# Run by hand as root (the consoles run in a network namespace with only loopback, so they
# meet no other console's ports and reach nothing outside): two full builds, some minutes.
#   sudo tests/run_sh_keeps_data.sh
set -euo pipefail
SRC="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (a private network namespace for the console)" >&2
  exit 2
fi
if [ -z "${TAVREL_KEEPS_DATA_NS:-}" ]; then
  exec unshare --net --fork --kill-child env TAVREL_KEEPS_DATA_NS=1 "$0" "$@"
fi
ip link set lo up

W="$(mktemp -d /tmp/tavrel-keeps-data-XXXXXX)"
RUN_PID=""
cleanup() {
  if [ -n "$RUN_PID" ] && kill -0 "$RUN_PID" 2>/dev/null; then kill -TERM "$RUN_PID"; wait "$RUN_PID" || true; fi
  rm -rf "$W"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "${LOG:-}" ] && tail -n 30 "$LOG" >&2
  exit 1
}

# The checkout without builds and without anything a console wrote into it.
CO="$W/checkout"
mkdir "$CO"
tar -C "$SRC" --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./Testing --exclude=./_internal \
  --exclude=./stu_attendance.xlsx --exclude=./computer_positions.json --exclude=./班级学生信息模板.xlsx -cf - . |
  tar -C "$CO" -xf -
export XDG_DATA_HOME="$W/data"
# The console's temporary state (the proxy's sb_proxy folder) in this run's folder too.
mkdir -p "$W/run" "$W/tmp"
chmod 0700 "$W/run"
export XDG_RUNTIME_DIR="$W/run" TMPDIR="$W/tmp"
APP="$XDG_DATA_HOME/tavrel"
export TAVREL_INSTANCE_NAME="keeps-data-$$"
export SB_TIME_SERVERS="http://127.0.0.1:9/" SB_ROUTE_PROBE_ADDRESSES="127.0.0.1"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-5}"
unset DISPLAY

# What an older set-up left: settings and sign-in logs beside the built executable, the class
# database in the working folder (the checkout).
mkdir -p "$CO/build/src/config" "$CO/build/src/签到日志/一班" "$CO/_internal/stu_info"
printf '[ProxySettings]\r\nrestrict_sites = migrated.test\r\n' >"$CO/build/src/config/dl.ini"
printf 'signed in at seat 05\n' >"$CO/build/src/签到日志/一班/2026-12-01.txt"
printf '\xEF\xBB\xBF班级,姓名,座位号,学生机IP\n一班,张三,5,10.9.0.5\n' >"$CO/_internal/stu_info/一班.csv"
printf 'ledger\n' >"$CO/stu_attendance.xlsx"
records() { (cd "$APP" && sha256sum 签到日志/一班/2026-12-01.txt _internal/stu_info/一班.csv stu_attendance.xlsx); }
expected_records="$(cd "$CO" && sha256sum build/src/签到日志/一班/2026-12-01.txt _internal/stu_info/一班.csv stu_attendance.xlsx |
  sed 's# build/src/# #')"

# Starts ./run.sh in the background; returns once the console is up (its start-up line).
start() {
  LOG="$W/run-$1.log"
  unset DISPLAY
  : >"$LOG"
  (cd "$CO" && exec ./run.sh) >"$LOG" 2>&1 &
  RUN_PID=$!
  local i
  for ((i = 0; i < 36000; i++)); do  # the build comes first: up to an hour
    if grep -q '^==> Starting the console' "$LOG"; then break; fi
    kill -0 "$RUN_PID" 2>/dev/null || { cat "$LOG"; fail "./run.sh ended before the console started"; }
    sleep 0.1
  done
  touch "$W/started-$1"
  for ((i = 0; i < 600; i++)); do
    if grep -q '站点白名单已更新' "$LOG"; then break; fi
    kill -0 "$RUN_PID" 2>/dev/null || { cat "$LOG"; fail "the console ended at start-up"; }
    sleep 0.1
  done
  DISPLAY="$(sed -n 's/^==> No display: the console runs on the virtual display \(:[0-9]*\).*/\1/p' "$LOG")"
  [ -n "$DISPLAY" ] || fail "./run.sh did not say which display the console is on"
  export DISPLAY
}

# Evaluates a Tcl script in the running console (Tk's send) and prints its result.
in_console() {
  printf '%s\n' 'wm withdraw .' \
    'set app {}; foreach a [winfo interps] { if {[string match tavrel* $a]} { set app $a } }' \
    'if {$app eq {}} { puts stderr "no console on the display"; exit 3 }' \
    "puts [send \$app {$1}]" 'exit 0' >"$W/send.tcl"
  wish "$W/send.tcl"
}

# True when the X server of display $1 (":N") left its socket: its lock file names a process
# that is gone, or the socket is there without a lock file.
x_socket_left() {
  local n="${1#:}" pid
  if [ -f "/tmp/.X$n-lock" ]; then
    pid="$(tr -d ' ' <"/tmp/.X$n-lock")"
    ! kill -0 "$pid" 2>/dev/null
  else
    [ -S "/tmp/.X11-unix/X$n" ]
  fi
}

# SIGTERM to ./run.sh closes the console as its close button does (the settings are saved).
stop() {
  kill -TERM "$RUN_PID"
  local rc=0
  wait "$RUN_PID" || rc=$?
  RUN_PID=""
  [ "$rc" -eq 0 ] || { cat "$LOG"; fail "./run.sh ended with $rc"; }
  ! x_socket_left "$DISPLAY" || fail "./run.sh left the X socket of $DISPLAY"
}

echo "first ./run.sh (a full build)…"
start 1
grep -q "^==> Moving what earlier runs left" "$LOG" || fail "the first run did not say it moved the old files"
[ "$(records)" = "$expected_records" ] || fail "the old records did not arrive in $APP"
[ -z "$(find "$CO/build/src/config" "$CO/build/src/签到日志" "$CO/_internal" "$CO/stu_attendance.xlsx" -type f 2>/dev/null)" ] ||
  fail "old files were left behind"
[ "$(in_console 'set proxy_restrict_sites_var')" = "migrated.test" ] || fail "the console did not read the moved dl.ini"
in_console 'set proxy_restrict_sites_var school.test' >/dev/null
stop
grep -q '^restrict_sites = school.test' "$APP/config/dl.ini" || fail "closing did not save the settings"
[ -z "$(find "$CO" -newer "$W/started-1")" ] || fail "the console wrote into the checkout: $(find "$CO" -newer "$W/started-1")"

echo "the port right, then ./run.sh with nothing changed…"
EXE="$APP/tavrel"
setcap cap_net_bind_service=+ep "$EXE"
right="$(getcap "$EXE")"
inode="$(stat -c %i "$EXE")"
start 1b
grep -q '^==> Installing the console into .*: the executable is this build already and stays as it is (with its cap_net_bind_service=ep)' "$LOG" ||
  fail "./run.sh did not say that it kept the executable and its right"
stop
[ "$(stat -c %i "$EXE")" = "$inode" ] || fail "./run.sh replaced the unchanged executable"
[ "$(getcap "$EXE")" = "$right" ] || fail "./run.sh lost the port right: $(getcap "$EXE")"

echo "rm -rf build && ./run.sh (a full build again) over an installed executable of another build…"
printf 'another build' >>"$EXE"
setcap cap_net_bind_service=+ep "$EXE"
rm -rf "$CO/build"
start 2
grep -qF "==> Installing the console into $APP: a new build replaced the executable, which had the right to bind port 808 (cap_net_bind_service=ep); the new one has it not. Give it again: sudo setcap cap_net_bind_service=+ep $EXE" "$LOG" ||
  fail "./run.sh did not say that the new executable lacks the port right"
[ -z "$(getcap "$EXE")" ] || fail "the new executable has a right: $(getcap "$EXE")"
grep -q "^==> Moving" "$LOG" && fail "the second run moved something"
[ "$(in_console 'set proxy_restrict_sites_var')" = "school.test" ] || fail "the settings did not survive the rebuild"
stop
[ "$(records)" = "$expected_records" ] || fail "the records did not survive the rebuild"
grep -q '^restrict_sites = school.test' "$APP/config/dl.ini" || fail "the install or the console lost dl.ini"
[ -z "$(find "$CO" -newer "$W/started-2")" ] || fail "the console wrote into the checkout: $(find "$CO" -newer "$W/started-2")"
echo "PASS: settings and records survive rm -rf build; the console writes nothing under build/; an unchanged build keeps the port right, a new one says it lacks it; no X socket left"
