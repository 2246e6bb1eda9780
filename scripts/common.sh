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

ensure_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$TOP/scripts/packages.txt"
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
}

build() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    step "Configuring the build in $BUILD_DIR…"
    cmake -S "$TOP" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    step "Building (first time: a few minutes)…"
  else
    step "Building (what changed)…"
  fi
  cmake --build "$BUILD_DIR"
}

# Installs the built program into APP_DIR: the executable, ico/ and img/ are replaced; config/
# and everything the console wrote stay as they are.
install_program() {
  step "Installing the console into $APP_DIR…"
  mkdir -p "$APP_DIR"
  cmake --install "$BUILD_DIR" --prefix "$APP_DIR" >/dev/null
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
    step "No display: the console runs on the virtual display $DISPLAY (Xvfb, 1920x1080; e.g. x11vnc -display $DISPLAY shows it)"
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
