#!/bin/sh
# Builds the Release console driver and benchmarks it; see bench/run.py --help.
exec python3 "$(dirname "$0")/run.py" "$@"
