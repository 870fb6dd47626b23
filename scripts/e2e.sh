#!/usr/bin/env bash
# Has Debian's Chromium drive the built host through the test extension in
# e2e/. Chromium is installed here rather than with the other packages: only
# this test needs a browser, and only here may its absence turn into a skip.
# Usage: scripts/e2e.sh [[--system-manifest] HOST_PROGRAM]; without a host it
# builds a release host. --system-manifest has Chromium find the host through
# the manifest installed for every user (see e2e/driver.mjs).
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
driver_args=("$@")
if [[ ${#driver_args[@]} -eq 0 ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVELLE_TESTS=OFF >/dev/null
  cmake --build build/release --target corvelle-host
  driver_args=(build/release/native-app/cmd/corvelle-host/corvelle-host)
fi

if ! node e2e/driver.mjs "${driver_args[@]}"; then
  echo "e2e: FAILED: the browser's conversation with the host went wrong (see above)" >&2
  exit 1
fi
