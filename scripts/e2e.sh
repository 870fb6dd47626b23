#!/usr/bin/env bash
# Has Debian's Chromium drive the built host through the test extension in
# e2e/. Chromium is installed here rather than with the other packages: only
# this test needs a browser, and only here may its absence turn into a skip.
# Usage: scripts/e2e.sh [HOST_PROGRAM]; without one it builds a release host.
set -euo pipefail
cd "$(dirname "$0")/.."

chromium=/usr/bin/chromium
if [[ ! -x $chromium ]]; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "e2e: installing chromium" >&2
  if ! { "${sudo[@]}" apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq chromium >/dev/null; } ||
     [[ ! -x $chromium ]]; then
    echo "e2e: skipped: Debian's chromium package could not be installed"
    exit 0
  fi
fi
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "e2e: FAILED: node and npm are needed to drive Chromium" >&2
  exit 1
fi

scripts/install-deps.sh
(cd e2e && npm ci --no-audit --no-fund --loglevel=error)
host=${1:-}
if [[ -z $host ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVELLE_TESTS=OFF >/dev/null
  cmake --build build/release --target corvelle-host
  host=build/release/native-app/cmd/corvelle-host/corvelle-host
fi

if ! node e2e/driver.mjs "$host"; then
  echo "e2e: FAILED: the browser's conversation with the host went wrong (see above)" >&2
  exit 1
fi
