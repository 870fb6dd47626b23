#!/usr/bin/env bash
# Redraws the pictures in docs/ from the real programs: the consent dialog
# for one document and for a batch, the token's PIN prompt, and a
# `corvelle-install --check` run in a terminal. The host shows its dialogs
# (corvelle-dialog) on a virtual display (Xvfb), a script answers them, and ImageMagick
# captures each window. Run by hand when the dialogs or the check's output
# change; neither the tests nor CI run it.
# Usage: scripts/screenshots.sh [BUILD_DIR]; BUILD_DIR (default build/test,
# the test command's sanitized tree) provides the host, the installer and the
# home-making tool, which are built there when missing or out of date.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}

scripts/install-deps.sh imagemagick xterm openbox fonts-dejavu-core
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCORVELLE_SANITIZE=ON -DCORVELLE_WERROR=ON >/dev/null
fi
cmake --build "$build" --target corvelle-host corvelle-dialog corvelle-install corvelle-e2e-home

started=$SECONDS
python3 scripts/screenshots.py "$build/native-app/cmd/corvelle-host/corvelle-host" \
  "$build/native-app/cmd/corvelle-host/corvelle-install" "$build/e2e/corvelle-e2e-home" docs
echo "screenshots: done in $((SECONDS - started)) s"
