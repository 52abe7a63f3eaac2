#!/usr/bin/env bash
# Configures and builds one build type into build/<type>: release (default), asan, debug, or tsan.
# The tsan build is clang's: ThreadSanitizer and the lock annotations checked (-Wthread-safety);
# it builds the library and the unit test programs only (target `unit_tests`), without the Qt
# manager, since CI runs only the unit tests under it.
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-release}"
extra=()
targets=()
case "$type" in
    release) cmake_type=Release ;;
    asan) cmake_type=asan ;;
    debug) cmake_type=Debug ;;
    tsan)
        cmake_type=tsan
        extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
            -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON)
        targets=(unit_tests)
        ;;
    *) echo "usage: $0 [release|asan|debug|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$type" -G Ninja -DCMAKE_BUILD_TYPE="$cmake_type" "${extra[@]}" >/dev/null
ninja -C "build/$type" -j"${SK_JOBS:-2}" "${targets[@]}"
