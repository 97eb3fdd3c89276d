#!/bin/sh
# Builds the tool and opens its window.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset default
cmake --build --preset default --target RQ7_Update_Tool rq7-update
exec build/bin/RQ7_Update_Tool "$@"
