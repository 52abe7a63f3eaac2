#!/usr/bin/env bash
# Takes the manager's window pictures under Xvfb: screenshots.sh BUILD_DIR [OUT_DIR]
# (OUT_DIR defaults to BUILD_DIR/screenshots).
set -euo pipefail
build="${1:?usage: $0 BUILD_DIR [OUT_DIR]}"
out="${2:-$build/screenshots}"
mkdir -p "$out"
xvfb-run -a -s "-screen 0 1024x768x24" \
    env QT_QPA_PLATFORM=xcb SK_SCREENSHOT_DIR="$(cd "$out" && pwd)" \
    "$build/test_manager" --gtest_filter='Screenshots.*'
