#!/usr/bin/env bash
# Installs what is missing, builds, and starts the teacher console (under Xvfb when there is
# no display).
source "$(dirname "$0")/scripts/common.sh"
ensure_packages
build
ensure_display
cd "$TOP"
"$BUILD_DIR/src/tavrel" "$@"
