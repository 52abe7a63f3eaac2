#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test in the Release and the
# sanitizer (ASan + UBSan) builds, and the unit tests in clang's ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
status=0
echo "=== format"
bash scripts/format.sh --check || status=1
echo "=== include graph between folders"
# The build refuses includes of a higher layer; this holds the folders to their order within a
# layer and to no cycle.
graph=$(python3 scripts/include_graph.py) || status=1
printf '%s\n' "$graph" | sed -n '/^folders missing\|^upward\|^no \|^cycle/,$p'
for type in release asan; do
    echo "=== $type build"
    bash scripts/build.sh "$type"
    echo "=== $type tests"
    ctest --test-dir "build/$type" --output-on-failure -j"${SK_JOBS:-2}" || status=1
done
echo "=== tsan build (clang: ThreadSanitizer, lock annotations) and its unit tests"
# The unit test programs start the node's threads (work loop, slice checker, flusher, HTTP
# workers, API thread); a data race or a lock-order inversion fails the test that shows it.
bash scripts/build.sh tsan
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1" \
    ctest --test-dir build/tsan -L unit --output-on-failure -j"${SK_JOBS:-2}" || status=1
echo "=== clang-tidy over the folders held to no finding (scripts/tidy_held.txt)"
SK_TIDY_BUILD=build/tsan bash scripts/tidy.sh --held || status=1
echo "=== the packages installed into a fresh Debian root"
if [ "$(id -u)" -eq 0 ]; then
    bash scripts/install_check.sh build/release || status=1
else
    echo "skipped: installing into a fresh root needs root"
fi
echo "=== fuzz targets"
# Every fuzz target runs for a bounded time; on a slow machine the whole step has a budget so
# that the run as a whole stays well within CI's ninety minutes.
if [ "$SECONDS" -lt "${SK_FUZZ_DEADLINE:-3300}" ]; then
    SK_FUZZ_SECONDS="${SK_FUZZ_SECONDS:-10}" bash scripts/fuzz.sh || status=1
else
    echo "fuzz targets skipped: ${SECONDS}s spent, over the budget of ${SK_FUZZ_DEADLINE:-3300}s"
fi
exit $status
