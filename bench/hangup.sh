#!/usr/bin/env bash
# How fast the Release host lets go when the page goes away: with a batch's
# dialog open, the browser closes the host's standard input (or sends
# SIGTERM); timed from then until the dialog's process is gone and until the
# host has exited.
# Usage: bench/hangup.sh [RUNS]   (default 20 runs of each departure)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCORVELLE_BENCH=ON -DCORVELLE_TESTS=OFF >/dev/null
cmake --build build/bench --target corvelle-host >/dev/null
python3 bench/hangup.py build/bench/native-app/cmd/corvelle-host/corvelle-host "$runs"
