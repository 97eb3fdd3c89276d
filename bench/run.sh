#!/bin/sh
# Installs what the benchmark needs when it is missing, builds the Release console driver and
# benchmarks it; see bench/run.py --help. "bench/run.sh several [options]" runs the several-cards
# benchmark instead (bench/several_cards.py --help). Run as root: the cards are loop devices.
set -eu
here=$(dirname "$0")
"$here/../scripts/setup-deps.sh" bench
if [ "${1:-}" = several ]; then
  shift
  exec python3 "$here/several_cards.py" "$@"
fi
exec python3 "$here/run.py" "$@"
