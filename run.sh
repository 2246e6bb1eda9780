#!/usr/bin/env bash
# Installs what the console needs and is missing (scripts/packages.txt), builds the console
# (not the tests), installs it stripped into its program folder ($XDG_DATA_HOME/tavrel,
# ~/.local/share/tavrel when unset; an unchanged build leaves the installed executable as it
# is) and starts it from there (under Xvfb when there is no display). SIGTERM, Ctrl+C or a
# closed terminal closes the console as its close button does; ./run.sh ends with the
# console's exit code. While a console runs on the machine, it says so and ends with 1 before
# it does anything.
source "$(dirname "$0")/scripts/common.sh"
if console_running; then
  echo "程序已经在运行中！" >&2
  exit 1
fi
ensure_packages packages.txt
build_console
install_program
migrate_old_files
ensure_display
cd "$APP_DIR"
step "Starting the console ($APP_DIR/tavrel)"
"$APP_DIR/tavrel" "$@" &
CONSOLE_PID=$!
trap 'kill -TERM "$CONSOLE_PID" 2>/dev/null || true' TERM INT HUP
while :; do
  rc=0
  wait "$CONSOLE_PID" || rc=$?
  kill -0 "$CONSOLE_PID" 2>/dev/null || break
done
exit "$rc"
