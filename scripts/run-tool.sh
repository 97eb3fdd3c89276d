#!/bin/sh
# Builds the window and the console driver into build-tool/ (without the tests, so that only
# what building and starting them needs is installed) and opens the window.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-deps.sh tool
cmake -S . -B build-tool -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ7_BUILD_TESTS=OFF
cmake --build build-tool --target RQ7_Update_Tool rq7-update
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "Built build-tool/bin/RQ7_Update_Tool and build-tool/bin/rq7-update; there is no" \
    "display here to open the window on (DISPLAY is not set): start it from a desktop."
  exit 0
fi
exec build-tool/bin/RQ7_Update_Tool "$@"
