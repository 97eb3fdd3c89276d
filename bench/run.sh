#!/bin/sh
# Installs what the benchmark needs when it is missing, builds the Release console driver and
# benchmarks it; see bench/run.py --help. Run as root: the cards are loop devices.
set -eu
here=$(dirname "$0")
"$here/../scripts/setup-deps.sh" bench
exec python3 "$here/run.py" "$@"
