# Shared by run.sh and test.sh: package set-up, build, and an X display when there is none.
set -euo pipefail

TOP="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$TOP/build}"

# The console's program folder: ./run.sh installs the built program there and starts it from
# there, so the settings, records and class files it writes never live in the build tree.
APP_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/tavrel"

# One line for every step of the set-up.
step() { printf '==> %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# System services that packages of the tests ship and Debian enables and starts as it
# installs them (nginx would serve port 80 to the whole LAN, at every boot). The tests start
# their own nginx.
TEST_SERVICES=(nginx)

systemd_runs() { [ -d /run/systemd/system ]; }

service_installed() {
  [ -e "/etc/init.d/$1" ] || [ -e "/lib/systemd/system/$1.service" ] || [ -e "/usr/lib/systemd/system/$1.service" ]
}

# True when the service starts at boot (a systemd unit link or a SysV start link) or runs now.
service_enabled_or_running() {
  local svc="$1" link
  if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled --quiet "$svc" 2>/dev/null; then return 0; fi
  for link in /etc/rc[2-5].d/S[0-9][0-9]"$svc"; do [ -e "$link" ] && return 0; done
  if systemd_runs; then
    systemctl is-active --quiet "$svc" 2>/dev/null && return 0
  elif [ -x "/etc/init.d/$svc" ]; then
    "/etc/init.d/$svc" status >/dev/null 2>&1 && return 0
  fi
  return 1
}

# Stops the service and keeps it from starting at boot: systemctl where systemd runs; elsewhere
# (a container, a chroot, another init) the unit's link for a later boot with systemd, the SysV
# start links, and the copy the package's script started.
disable_service() {
  local svc="$1"
  if systemd_runs; then
    as_root systemctl disable --now "$svc" >/dev/null 2>&1 || true
    return
  fi
  if command -v systemctl >/dev/null 2>&1; then
    as_root systemctl disable "$svc" >/dev/null 2>&1 || true
  elif command -v deb-systemd-helper >/dev/null 2>&1; then
    as_root deb-systemd-helper disable "$svc.service" >/dev/null 2>&1 || true
  fi
  if [ -x "/etc/init.d/$svc" ]; then
    as_root update-rc.d "$svc" disable >/dev/null 2>&1 || true
    as_root "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
  fi
}

# ensure_packages LIST...: installs what the package lists in scripts/ name and the machine
# lacks. A service that one of them brings is stopped and disabled at once; one that was there
# before is the machine owner's, and only named when it runs or starts at boot.
ensure_packages() {
  local missing=() pkg list svc
  for list in "$@"; do
    while read -r pkg; do
      case "$pkg" in ''|'#'*) continue ;; esac
      if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
      fi
    done < "$TOP/scripts/$list"
  done
  local had=()
  for svc in "${TEST_SERVICES[@]}"; do service_installed "$svc" && had+=("$svc"); done
  if [ "${#missing[@]}" -gt 0 ]; then
    step "Installing ${#missing[@]} packages (with their dependencies; needs root or sudo, a few minutes): ${missing[*]}"
    step "Updating the package lists…"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    local before after
    before="$(dpkg-query -W -f='${db:Status-Abbrev}\n' 2>/dev/null | grep -c '^ii' || true)"
    step "Downloading and installing…"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    after="$(dpkg-query -W -f='${db:Status-Abbrev}\n' 2>/dev/null | grep -c '^ii' || true)"
    step "Installed $((after - before)) packages."
  fi
  for svc in "${TEST_SERVICES[@]}"; do
    service_installed "$svc" || continue
    if [[ " ${had[*]} " != *" $svc "* ]]; then
      disable_service "$svc"
      if service_enabled_or_running "$svc"; then
        step "Warning: $svc, installed for the tests, could not be stopped and disabled as a system service: sudo systemctl disable --now $svc"
      else
        step "Stopped and disabled the $svc system service that Debian started on install (the tests start their own): nothing of it serves the LAN or starts at boot"
      fi
    elif service_enabled_or_running "$svc"; then
      step "Note: $svc runs or starts at boot as a system service (it serves the LAN); the tests start their own. If nothing else of this machine uses it: sudo systemctl disable --now $svc"
    fi
  done
}

configure() {
  local tests="$1"
  step "Configuring the build in $BUILD_DIR ($([ "$tests" = ON ] && echo 'the console, the tests and the benchmarks' || echo 'the console alone'))…"
  cmake -S "$TOP" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_BUILD_TESTS="$tests" >/dev/null
}

# The console and what it installs, nothing of the tests. A build folder that ./test.sh
# configured keeps its tests (they are just not built here).
build_console() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    configure OFF
    step "Building the console (first time: a few minutes)…"
  else
    step "Building the console (what changed)…"
  fi
  cmake --build "$BUILD_DIR" --target tavrel
}

# Turns the tests and the benchmarks on in the build folder where they are not (true then).
configure_tests() {
  if [ -f "$BUILD_DIR/build.ninja" ] && grep -q '^TAVREL_BUILD_TESTS:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    return 1
  fi
  configure ON
}

# The console and every test (with TAVREL_BUILD_BENCHMARKS=1 the benchmarks too, built and not
# run); a build folder that ./run.sh configured gets the tests turned on.
build_tests() {
  if configure_tests; then
    step "Building the console and the tests (first time: a few minutes)…"
  else
    step "Building the console and the tests (what changed)…"
  fi
  cmake --build "$BUILD_DIR"
  if [ "${TAVREL_BUILD_BENCHMARKS:-0}" = 1 ]; then
    step "Building the benchmarks (they are run by hand)…"
    cmake --build "$BUILD_DIR" --target benchmarks
  fi
}

# Installs the built program into APP_DIR: the executable (stripped), ico/ and img/ are
# replaced; config/ and everything the console wrote stay as they are. The old executable is
# unlinked first, so a console that still runs from it (a second ./run.sh) keeps its copy and
# the new one is written and stripped as a file of its own.
install_program() {
  step "Installing the console into $APP_DIR…"
  mkdir -p "$APP_DIR"
  rm -f -- "$APP_DIR/tavrel"
  cmake --install "$BUILD_DIR" --prefix "$APP_DIR" --strip >/dev/null
}

# Moves `src` to `dst`; into a folder that exists already, entry by entry. An entry whose
# target exists stays where it is, and is named.
move_into() {
  local src="$1" dst="$2"
  if [ ! -e "$dst" ] && [ ! -L "$dst" ]; then
    mkdir -p "$(dirname "$dst")"
    mv -n -- "$src" "$dst"
    echo "    moved $src -> $dst"
  elif [ -d "$src" ] && [ ! -L "$src" ] && [ -d "$dst" ] && [ ! -L "$dst" ]; then
    local e
    for e in "$src"/* "$src"/.[!.]* "$src"/..?*; do
      if [ -e "$e" ] || [ -L "$e" ]; then move_into "$e" "$dst/${e##*/}"; fi
    done
    rmdir -- "$src" 2>/dev/null || true  # emptied: everything in it was moved
  else
    echo "    kept $src: $dst exists already"
  fi
}

# What runs before the program folder moved out of the build left behind: the settings and
# sign-in logs beside the built executable, the class database, the seat positions and the
# template in the checkout. Moved into APP_DIR once; nothing else is deleted.
migrate_old_files() {
  local old=() f
  for f in "$BUILD_DIR/src/config" "$BUILD_DIR/src/签到日志"; do
    [ -e "$f" ] && [ -n "$(ls -A "$f" 2>/dev/null)" ] && old+=("$f")
  done
  for f in _internal stu_attendance.xlsx computer_positions.json 班级学生信息模板.xlsx; do
    [ -e "$TOP/$f" ] && old+=("$TOP/$f")
  done
  [ "${#old[@]}" -eq 0 ] && return 0
  step "Moving what earlier runs left in the build and the checkout into $APP_DIR:"
  for f in "${old[@]}"; do move_into "$f" "$APP_DIR/${f##*/}"; done
}

XVFB_PID=""
WM_PID=""
TRAY_PID=""

stop_display() {
  [ -n "$TRAY_PID" ] && kill "$TRAY_PID" 2>/dev/null || true
  [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  [ -n "$WM_PID" ] && wait "$WM_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && wait "$XVFB_PID" 2>/dev/null || true
  WM_PID=""
  XVFB_PID=""
  TRAY_PID=""
}

# Starts a 1920 x 1080 Xvfb on a free display number: DISPLAY names it, XVFB_PID is its process.
start_xvfb() {
  local fifo
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  local num
  read -r num <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$num"
}

# Starts Xvfb (and openbox on it) when no display is set.
ensure_display() {
  if [ -n "${DISPLAY:-}" ] && [ "${FORCE_XVFB:-0}" != 1 ]; then return; fi
  start_xvfb
  if [ "${FORCE_XVFB:-0}" = 1 ]; then
    step "Virtual display $DISPLAY (Xvfb, 1920x1080)"
  else
    step "No display: the console runs on the virtual display $DISPLAY (Xvfb, 1920x1080; a VNC server shows it, e.g. x11vnc -display $DISPLAY after sudo apt-get install x11vnc)"
    # A second console here could show its "already running" box to nobody: the console
    # writes it to the terminal instead when it runs on this display.
    export TAVREL_VIRTUAL_DISPLAY="$DISPLAY"
  fi
  trap stop_display EXIT
  openbox >/dev/null 2>&1 &
  WM_PID=$!
  # A system tray for the console's tray icon (openbox has none).
  if command -v trayer >/dev/null 2>&1; then
    trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 24 >/dev/null 2>&1 &
    TRAY_PID=$!
  fi
  # Give the window manager a moment to take the screen.
  for _ in $(seq 50); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
    sleep 0.1
  done
}
