#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (under its own Xvfb and openbox).
source "$(dirname "$0")/scripts/common.sh"
ensure_packages
build
FORCE_XVFB=1 ensure_display
cd "$BUILD_DIR"
ctest -j"$(nproc)" --output-on-failure --timeout 600 "$@" </dev/null
