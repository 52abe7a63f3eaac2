#!/usr/bin/env bash
# Configures and builds one build type into build/<type>: release (default) or asan.
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-release}"
case "$type" in
    release) cmake_type=Release ;;
    asan) cmake_type=asan ;;
    debug) cmake_type=Debug ;;
    *) echo "usage: $0 [release|asan|debug]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$type" -G Ninja -DCMAKE_BUILD_TYPE="$cmake_type" >/dev/null
ninja -C "build/$type" -j"${SK_JOBS:-2}"
