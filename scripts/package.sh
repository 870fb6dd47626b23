#!/usr/bin/env bash
# Builds the Debian package in build/release: the host and the installer for
# every user of the machine, and system-wide browser manifests that let the
# given extensions start the host. Prints the package's path as its last line.
# Usage: scripts/package.sh EXTENSION_ID [EXTENSION_ID ...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -eq 0 ]]; then
  echo "usage: scripts/package.sh EXTENSION_ID [EXTENSION_ID ...]" >&2
  exit 2
fi

scripts/install-deps.sh
ids=$(IFS=';' && echo "$*")
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVELLE_TESTS=OFF \
      -DCORVELLE_EXTENSION_IDS="$ids" >/dev/null
cmake --build build/release >&2
log=$(cd build/release && cpack -G DEB)
echo "$log" >&2
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' <<<"$log"
