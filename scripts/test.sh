#!/bin/sh
# Builds and runs every test: the sources' clang-format check, the normal build (with the
# package built afresh and checked by desktop-file-validate, appstreamcli --pedantic and
# lintian, ctest's package_checks), the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded run of each fuzz target. It ends with the tests
# each run skipped and why, so that a run that skipped some never reads like a full pass.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-deps.sh test
# Every core: the presets name no job count, so that no machine is held to another's.
CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL
scripts/check-format.sh
cmake --workflow --preset default
cmake --workflow --preset sanitize
scripts/fuzz.sh "${RQ7_FUZZ_SECONDS:-30}"
python3 scripts/skipped-tests.py build build-sanitize
