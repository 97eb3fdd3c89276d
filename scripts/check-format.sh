#!/bin/sh
# Fails when a tracked C++ source differs from what clang-format makes of it with the project's
# .clang-format, and names each such file. `clang-format -i FILE` mends one.
set -eu
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
    echo "check-format: clang-format is not installed (Debian package clang-format)" >&2
    exit 2
fi

# The files are read from a list so that names with spaces stay whole.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
git ls-files -- '*.cpp' '*.h' >"$list"

unformatted=0
while IFS= read -r file; do
    [ -f "$file" ] || continue # deleted in the working tree
    if ! clang-format --style=file "$file" | cmp -s - "$file"; then
        echo "not clang-formatted: $file"
        unformatted=$((unformatted + 1))
    fi
done <"$list"

if [ "$unformatted" -gt 0 ]; then
    echo "check-format: $unformatted file(s) differ from clang-format ($(clang-format --version))" >&2
    exit 1
fi
