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
# installs them (nginx would serve port 80 to the whole LAN, at every boot), with the packages
# that bring each. The tests start their own nginx.
TEST_SERVICES=(nginx)
declare -A SERVICE_PACKAGES=([nginx]="nginx nginx-common")

# The machine's system folders (a test of these functions puts a folder of its own before them).
SYS_ROOT=""

systemd_runs() { [ -d "$SYS_ROOT/run/systemd/system" ]; }

package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# True when a package that brings the service is installed (dpkg's own record: a removed
# package whose configuration files are left does not count).
service_package_installed() {
  local pkg
  for pkg in ${SERVICE_PACKAGES[$1]}; do package_installed "$pkg" && return 0; done
  return 1
}

# The unit file systemd loads for the service: what the running systemd says; without it, the
# first of systemd's unit folders (the administrator's before the packages') that has one.
service_unit() {
  local svc="$1" dir
  if systemd_runs; then
    systemctl show -p FragmentPath --value "$svc.service" 2>/dev/null || true
    return 0
  fi
  for dir in /etc/systemd/system /run/systemd/system /lib/systemd/system /usr/lib/systemd/system; do
    if [ -e "$SYS_ROOT$dir/$svc.service" ] || [ -L "$SYS_ROOT$dir/$svc.service" ]; then
      echo "$dir/$svc.service"
      return 0
    fi
  done
}

# True when what starts the service is what its package ships: the unit systemd loads is the
# package's own (under /lib or /usr/lib, not the administrator's in /etc or one in /run); and
# where systemd does not run, the init script too is one that dpkg knows as a package's.
service_is_packages_own() {
  local svc="$1" unit script
  unit="$(service_unit "$svc")"
  script="$SYS_ROOT/etc/init.d/$svc"
  case "$unit" in
    "/lib/systemd/system/$svc.service" | "/usr/lib/systemd/system/$svc.service") ;;
    '') if systemd_runs || [ ! -e "$script" ]; then return 1; fi ;;
    *) return 1 ;;
  esac
  systemd_runs || [ ! -e "$script" ] || dpkg-query -S "/etc/init.d/$svc" >/dev/null 2>&1
}

# True when the service starts at boot (a systemd unit link or a SysV start link) or runs now.
service_enabled_or_running() {
  local svc="$1" link
  if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled --quiet "$svc" 2>/dev/null; then return 0; fi
  for link in "$SYS_ROOT"/etc/rc[2-5].d/S[0-9][0-9]"$svc"; do [ -e "$link" ] && return 0; done
  if systemd_runs; then
    systemctl is-active --quiet "$svc" 2>/dev/null && return 0
  elif [ -x "$SYS_ROOT/etc/init.d/$svc" ]; then
    "$SYS_ROOT/etc/init.d/$svc" status >/dev/null 2>&1 && return 0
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
  if [ -x "$SYS_ROOT/etc/init.d/$svc" ]; then
    as_root update-rc.d "$svc" disable >/dev/null 2>&1 || true
    as_root "$SYS_ROOT/etc/init.d/$svc" stop >/dev/null 2>&1 || true
  fi
}

# The line debconf writes when it cannot configure the packages ahead (apt-utils is not
# installed; it configures them as they are set up all the same): in English and in the
# terminal's language, as debconf translates it.
debconf_delay_lines() {
  local msg='delaying package configuration, since apt-utils is not installed'
  printf 'debconf: %s\n' "$msg"
  perl -MDebconf::Gettext -e 'print "debconf: ", gettext($ARGV[0]), "\n"' "$msg" 2>/dev/null || true
}

# Runs apt-get as root with its own progress on the terminal, without debconf's line.
apt_get() {
  local progress=()
  [ -t 1 ] && progress=(-o Dpkg::Progress-Fancy=1)
  { as_root env DEBIAN_FRONTEND=noninteractive apt-get "${progress[@]}" "$@" 2>&1 1>&3 3>&- |
    { grep --line-buffered -vxF -f <(debconf_delay_lines) || true; } >&2; } 3>&1
}

# ensure_packages LIST...: installs what the package lists in scripts/ name and the machine
# lacks, showing apt's progress. A service that this install brings (its package was not
# installed before) is stopped and disabled at once, when what starts it is its package's own;
# any other is the machine owner's, and only named when it runs or starts at boot.
ensure_packages() {
  local missing=() pkg list svc
  for list in "$@"; do
    while read -r pkg; do
      case "$pkg" in ''|'#'*) continue ;; esac
      package_installed "$pkg" || missing+=("$pkg")
    done < "$TOP/scripts/$list"
  done
  local had=()
  for svc in "${TEST_SERVICES[@]}"; do service_package_installed "$svc" && had+=("$svc"); done
  if [ "${#missing[@]}" -gt 0 ]; then
    step "Installing ${#missing[@]} packages (with their dependencies; needs root or sudo, a few minutes): ${missing[*]}"
    step "Updating the package lists…"
    apt_get update
    local before after
    before="$(dpkg-query -W -f='${db:Status-Abbrev}\n' 2>/dev/null | grep -c '^ii' || true)"
    step "Downloading and installing…"
    apt_get install -y --no-install-recommends "${missing[@]}"
    after="$(dpkg-query -W -f='${db:Status-Abbrev}\n' 2>/dev/null | grep -c '^ii' || true)"
    step "Installed $((after - before)) packages."
  fi
  for svc in "${TEST_SERVICES[@]}"; do
    service_package_installed "$svc" || continue
    if [[ " ${had[*]} " != *" $svc "* ]] && service_is_packages_own "$svc"; then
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

# The file capabilities of an executable as getcap prints them ("cap_net_bind_service=ep"),
# or nothing. getcap lives in /usr/sbin, which a user's PATH may lack.
file_caps() {
  local getcap out
  getcap="$(PATH="$PATH:/usr/sbin:/sbin" command -v getcap)" || return 0
  [ -f "$1" ] || return 0
  out="$("$getcap" "$1" 2>/dev/null)" || return 0
  [ -n "$out" ] && printf '%s\n' "${out#"$1" }"
  return 0
}

# Installs the built program into APP_DIR: ico/ and img/ are replaced, config/ and everything
# the console wrote stay as they are. The build is installed (stripped) into a folder beside
# first; its executable replaces the installed one only when it differs, so a build that did not
# change leaves the installed file as it is, with the right to bind ports below 1024 that setcap
# gave it. A new one is renamed over the old one: a console that still runs from the old file
# keeps its copy.
install_program() {
  local exe="$APP_DIR/tavrel" stage caps
  mkdir -p "$APP_DIR"
  rm -rf -- "$APP_DIR"/.install-??????  # what an install that was interrupted left
  stage="$(mktemp -d "$APP_DIR/.install-XXXXXX")"
  if ! cmake --install "$BUILD_DIR" --prefix "$stage" --strip >/dev/null; then
    rm -rf -- "$stage"
    return 1
  fi
  caps="$(file_caps "$exe")"
  if [ -f "$exe" ] && cmp -s "$stage/tavrel" "$exe"; then
    rm -f -- "$stage/tavrel"
    step "Installing the console into $APP_DIR: the executable is this build already and stays as it is${caps:+ (with its $caps)}"
  elif [ -n "$caps" ]; then
    mv -f -- "$stage/tavrel" "$exe"
    step "Installing the console into $APP_DIR: a new build replaced the executable, which had the right to bind port 808 ($caps); the new one has it not. Give it again: sudo setcap cap_net_bind_service=+ep $exe"
  else
    mv -f -- "$stage/tavrel" "$exe"
    step "Installing the console into $APP_DIR…"
  fi
  cp -R -- "$stage/." "$APP_DIR/"
  rm -rf -- "$stage"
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

# True when a console runs on this machine: the name of its single-instance guard is taken.
# The guard is an abstract Unix socket named "tavrel:" and the guard's name
# (TAVREL_INSTANCE_NAME, or the built-in one), cut to 107 bytes; it is tried here as the console
# tries it, with a bind that the kernel grants or refuses at once (a read of the socket table
# is no snapshot while other programs open and close sockets). A name granted here is free
# again as perl ends.
console_running() {
  local key="tavrel:${TAVREL_INSTANCE_NAME:-Global\\tavrel_single_instance_mutex}"
  perl -C0 -MSocket -e '
    socket(my $s, AF_UNIX, SOCK_STREAM, 0) or exit 2;
    exit(bind($s, pack_sockaddr_un("\0" . substr($ARGV[0], 0, 107))) ? 1 : ($!{EADDRINUSE} ? 0 : 2));' "$key"
}

# Ends a process this shell started: SIGTERM, and SIGKILL only when it has not ended within 3 s
# (an X server ended with SIGKILL leaves its socket in /tmp/.X11-unix).
end_process() {
  local pid="$1" stat
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 30); do
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || break
    stat="${stat##*) }"
    [ "${stat%% *}" = Z ] && break
    sleep 0.1
  done
  [ "${stat%% *}" = Z ] || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

XVFB_PID=""
WM_PID=""
TRAY_PID=""

stop_display() {
  end_process "$TRAY_PID"
  end_process "$WM_PID"
  end_process "$XVFB_PID"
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
