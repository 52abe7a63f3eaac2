#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test in the Release and the
# sanitizer (ASan + UBSan) builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
status=0
for type in release asan; do
    echo "=== $type build"
    bash scripts/build.sh "$type"
    echo "=== $type tests"
    ctest --test-dir "build/$type" --output-on-failure -j"${SK_JOBS:-2}" || status=1
done
echo "=== fuzz targets"
bash scripts/fuzz.sh || status=1
exit $status
