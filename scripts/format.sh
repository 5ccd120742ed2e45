#!/usr/bin/env bash
# Formats every C++ source file git tracks with the pinned clang-format and
# the root .clang-format; --check changes nothing and fails, naming the
# files, when any file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
mode=fix
case "${1:-}" in
    --check) mode=check ;;
    "") ;;
    *) echo "usage: format.sh [--check]" >&2; exit 2 ;;
esac
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "$mode" = fix ]; then
    "$formatter" -i "${files[@]}"
    exit 0
fi
bad=()
for f in "${files[@]}"; do
    if ! "$formatter" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ "${#bad[@]}" -gt 0 ]; then
    echo "format.sh: not formatted (run bash scripts/format.sh): ${bad[*]}" >&2
    exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
