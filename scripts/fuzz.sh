#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 20 s).
# A finding makes the script fail; its input is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${SK_FUZZ_SECONDS:-20}"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSK_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
targets=$(cd fuzz && ls *_fuzz.cc 2>/dev/null | sed 's/\.cc$//' || true)
if [ -z "$targets" ]; then
    echo "no fuzz targets"
    exit 0
fi
# shellcheck disable=SC2086
ninja -C build/fuzz -j"${SK_JOBS:-2}" $targets
mkdir -p build/fuzz/findings
status=0
for t in $targets; do
    corpus="build/fuzz/corpus/$t"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
    echo "=== fuzz $t (${seconds}s)"
    if ! "build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=0 \
            -artifact_prefix="build/fuzz/findings/$t-" "$corpus" "${seeds[@]}" \
            >"build/fuzz/$t.log" 2>&1; then
        echo "FINDING in $t:"; tail -40 "build/fuzz/$t.log"
        status=1
    else
        grep -E '^Done|#[0-9]+.*DONE' "build/fuzz/$t.log" | tail -1 || true
    fi
done
exit $status
