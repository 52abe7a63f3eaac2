#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs them.
#
#   bash scripts/fuzz.sh [target ...]         short runs (CI): SK_FUZZ_SECONDS each (default 20)
#   bash scripts/fuzz.sh --long [target ...]  campaigns that grow the kept corpus
#
# Every run starts from the corpus kept in the repository (fuzz/corpus/<target>/) and uses the
# dictionary of its text format, if it has one. A finding makes the script fail; its input is
# kept in build/fuzz/findings/. Once fixed, it joins the corpus as regression-<what>.
#
# A campaign runs a target at the lowest CPU priority for SK_FUZZ_RUNS executions (default
# 1,000,000), or for SK_FUZZ_LONG_SECONDS (default 3600) when it is slower than 300 executions a
# second; then it minimises what the run found together with the kept corpus into
# fuzz/corpus/<target>/ (-merge=1 -use_counters=0: the fewest inputs that reach every edge
# reached, so the repository keeps tens of seeds per target, not thousands) and appends the
# command, the executions and the corpus size to fuzz/campaigns.md. The merge names what it keeps
# by content (40 hex digits); every input named otherwise - a hand-made seed, which a target's
# reach table (fuzz/corpus/<target>.reach) may name, or the input of a past finding - is kept
# under its name whatever its coverage, and the merge adds only what reaches edges they do not.
set -euo pipefail
cd "$(dirname "$0")/.."

long=0
if [ "${1:-}" = "--long" ]; then
    long=1
    shift
fi

# The dictionary of a target's text format.
dict_of() {
    case "$1" in
        indexfile_fuzz | trackingfile_fuzz | nodeid_text_fuzz) echo fuzz/dict/balance_text.dict ;;
        range_header_fuzz | backend_request_fuzz) echo fuzz/dict/http.dict ;;
        backend_xml_fuzz | config_fuzz) echo fuzz/dict/xml.dict ;;
    esac
}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSK_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
if [ $# -gt 0 ]; then
    targets="$*"
else
    targets=$(cd fuzz && ls *_fuzz.cc 2>/dev/null | sed 's/\.cc$//' || true)
fi
if [ -z "$targets" ]; then
    echo "no fuzz targets"
    exit 0
fi
# shellcheck disable=SC2086
ninja -C build/fuzz -j"${SK_JOBS:-2}" $targets
mkdir -p build/fuzz/findings fuzz/corpus

# Options shared by both modes: the dictionary and where findings go.
common_options() {
    local t=$1 dict
    dict=$(dict_of "$t")
    echo "-artifact_prefix=build/fuzz/findings/$t-"
    [ -n "$dict" ] && echo "-dict=$dict"
    return 0
}

short_run() {
    local t=$1 seconds="${SK_FUZZ_SECONDS:-20}" corpus="build/fuzz/corpus/$1"
    local -a seeds=() options
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
    mapfile -t options < <(common_options "$t")
    echo "=== fuzz $t (${seconds}s)"
    if ! "build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=0 "${options[@]}" \
            "$corpus" "${seeds[@]}" >"build/fuzz/$t.log" 2>&1; then
        echo "FINDING in $t:"; tail -40 "build/fuzz/$t.log"
        return 1
    fi
    grep -E '^Done|#[0-9]+.*DONE' "build/fuzz/$t.log" | tail -1 || true
}

# Copies the inputs of corpus directory $1 that are not named by their content (a libFuzzer
# merge names an input by its SHA-1: 40 hex digits) into directory $2.
keep_named() {
    local f name
    for f in "$1"/*; do
        [ -f "$f" ] || continue
        name=${f##*/}
        [[ $name =~ ^[0-9a-f]{40}$ ]] || cp -- "$f" "$2/"
    done
}

# One campaign. The binary is copied first, so that rebuilding the tree meanwhile does not
# replace it under the running fuzzer. A target that has not made its executions when the time is
# up runs again from what it found, unless it is slow (under 300 executions a second): then the
# hour is its campaign.
long_run() {
    local t=$1 runs="${SK_FUZZ_RUNS:-1000000}" seconds="${SK_FUZZ_LONG_SECONDS:-3600}"
    local dir="build/fuzz/long/$t" log execs=0 spent=0 rate files bytes start n
    local -a options cmd
    mkdir -p "$dir/found" "fuzz/corpus/$t"
    cp "build/fuzz/$t" "$dir/$t"
    mapfile -t options < <(common_options "$t")
    log="$dir/run.log"
    while :; do
        cmd=("$dir/$t" -runs=$((runs - execs)) -max_total_time="$seconds" -print_final_stats=1
             "${options[@]}" "$dir/found" "fuzz/corpus/$t")
        echo "=== campaign $t: ${cmd[*]}"
        start=$SECONDS
        if ! nice -n 19 "${cmd[@]}" >"$log" 2>&1; then
            echo "FINDING in $t:"; tail -40 "$log"
            return 1
        fi
        spent=$((spent + SECONDS - start))
        n=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
        execs=$((execs + ${n:-0}))
        rate=$((execs / (spent > 0 ? spent : 1)))
        if [ "$execs" -ge "$runs" ] || { [ "$rate" -lt 300 ] && [ "$spent" -ge "$seconds" ]; }; then
            break
        fi
    done
    # Minimise what is kept: the old corpus and the run's finds into a fresh directory that
    # starts with the inputs named by hand, so that the merge counts what they reach as reached.
    rm -rf "$dir/merged"
    mkdir -p "$dir/merged"
    keep_named "fuzz/corpus/$t" "$dir/merged"
    nice -n 19 "$dir/$t" -merge=1 -use_counters=0 "${options[@]}" "$dir/merged" "fuzz/corpus/$t" \
        "$dir/found" >"$dir/merge.log" 2>&1
    rm -rf "fuzz/corpus/$t"
    mv "$dir/merged" "fuzz/corpus/$t"
    rm -rf "$dir/found"
    files=$(find "fuzz/corpus/$t" -type f | wc -l)
    bytes=$(du -sb "fuzz/corpus/$t" | awk '{print $1}')
    echo "$t: $execs executions in ${spent}s (${rate}/s); corpus $files files, $bytes bytes"
    [ -f fuzz/campaigns.md ] || printf '%s\n' "# Fuzz campaigns" "" \
        "One line per campaign of \`bash scripts/fuzz.sh --long\`: date, target, the command of its" \
        "(last) run, executions and seconds in all, corpus kept after the merge." "" \
        >fuzz/campaigns.md
    printf -- '- %s `%s`: `%s`: %s executions in %ss (%s/s); corpus %s files, %s bytes\n' \
        "$(date -u +%Y-%m-%d)" "$t" "nice -n 19 build/fuzz/$t ${cmd[*]:1}" "$execs" "$spent" \
        "$rate" "$files" "$bytes" >>fuzz/campaigns.md
}

status=0
for t in $targets; do
    if [ "$long" -eq 1 ]; then
        long_run "$t" || status=1
    else
        short_run "$t" || status=1
    fi
done
exit $status
