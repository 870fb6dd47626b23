#!/usr/bin/env bash
# How long the consent dialog takes to appear, beside zenity's: from SIGN
# arriving at the Release host to its dialog's window mapped, and zenity
# started with the same facts to its window mapped, taking turns on one
# virtual screen. zenity is installed for the comparison only.
# Usage: bench/dialog.sh [RUNS]   (default 20 runs of each)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
scripts/install-deps.sh zenity x11-utils
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCORVELLE_BENCH=ON -DCORVELLE_TESTS=OFF >/dev/null
cmake --build build/bench --target corvelle-host corvelle-dialog >/dev/null
python3 bench/dialog.py build/bench/native-app/cmd/corvelle-host/corvelle-host "$runs"
