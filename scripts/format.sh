#!/usr/bin/env bash
# Formats the tree's C++ sources with the repository's .clang-format, or with --check lists the
# files that differ from it and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-fix}"
mapfile -t files < <(git ls-files '*.cc' '*.h' '*.cpp')
case "$mode" in
    fix) clang-format -i "${files[@]}" ;;
    --check)
        bad=0
        for f in "${files[@]}"; do
            if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
                echo "not formatted: $f"
                bad=1
            fi
        done
        [ "$bad" -eq 0 ] && echo "format: ${#files[@]} files match .clang-format"
        exit "$bad"
        ;;
    *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
