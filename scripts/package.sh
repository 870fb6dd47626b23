#!/usr/bin/env bash
# Builds the Debian package in build/release: the host and the installer for
# every user of the machine, and system-wide browser manifests that let the
# given extensions start the host: Chromium extension IDs as arguments,
# Firefox add-on IDs after --firefox-extension-id (repeatable, as the
# installer's flag); at least one of either. Prints the package's path as its
# last line.
# Usage: scripts/package.sh [--firefox-extension-id ID]... [EXTENSION_ID ...]
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: scripts/package.sh [--firefox-extension-id ID]... [EXTENSION_ID ...]" >&2
  exit 2
}
chromium=() firefox=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --firefox-extension-id) [[ $# -ge 2 ]] || usage; firefox+=("$2"); shift 2 ;;
    --firefox-extension-id=*) firefox+=("${1#*=}"); shift ;;
    -*) usage ;;
    *) chromium+=("$1"); shift ;;
  esac
done
[[ ${#chromium[@]} -gt 0 || ${#firefox[@]} -gt 0 ]] || usage

scripts/install-deps.sh
list() { local IFS=';'; echo "$*"; }
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVELLE_TESTS=OFF \
      -DCORVELLE_EXTENSION_IDS="$(list "${chromium[@]}")" \
      -DCORVELLE_FIREFOX_EXTENSION_IDS="$(list "${firefox[@]}")" >/dev/null
cmake --build build/release >&2
log=$(cd build/release && cpack -G DEB)
echo "$log" >&2
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' <<<"$log"
