#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over the node's sources and fails on any
# finding. Needs a configured build for its compile commands (default build/tsan; SK_TIDY_BUILD
# names another).
#   scripts/tidy.sh                 every library source
#   scripts/tidy.sh --changed REV   the sources changed since REV
#   scripts/tidy.sh --held          the sources of the folders in scripts/tidy_held.txt (CI)
#   scripts/tidy.sh FILE...         the files named
set -euo pipefail
cd "$(dirname "$0")/.."
build="${SK_TIDY_BUILD:-build/tsan}"
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: build first" >&2; exit 2; }
roots=(portability framework falcrin_net dashboard media_service service_host)
if [ "${1:-}" = "--changed" ]; then
    mapfile -t files < <(git diff --name-only --diff-filter=AM "${2:?REV}" -- "${roots[@]}" | grep '\.cc$' || true)
elif [ "${1:-}" = "--held" ]; then
    mapfile -t held < <(grep -v '^#' scripts/tidy_held.txt | grep .)
    mapfile -t files < <(for d in "${held[@]}"; do git ls-files "$d/*.cc"; done |
        grep -v '_test\.cc$\|_fuzz\.cc$\|_main\.cc$')
elif [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files "${roots[@]}" | grep '\.cc$' | grep -v '_fuzz\.cc$')
fi
[ ${#files[@]} -gt 0 ] || { echo "tidy: no sources to check"; exit 0; }
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
printf '%s\n' "${files[@]}" |
    xargs -P"${SK_JOBS:-2}" -n4 clang-tidy -p "$build" --quiet >"$out" 2>/dev/null || true
if grep -q 'warning:\|error:' "$out"; then
    grep -A3 'warning:\|error:' "$out"
    echo "tidy: $(grep -c 'warning:\|error:' "$out") findings in ${#files[@]} files"
    exit 1
fi
echo "tidy: ${#files[@]} files without findings"
