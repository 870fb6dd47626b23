#!/usr/bin/env bash
# A person's path on Linux with real parts only: a home with an NSS database
# (an A1 identity) and a SoftHSM token (an A3 identity), corvelle-install run
# there, Debian's Chromium on that home's profile talking to the installed
# host in normal mode, the host's dialogs (corvelle-dialog) on Xvfb answered with
# xdotool, and corvelle-install --uninstall. See e2e/linux-driver.mjs.
# Usage: scripts/linux-e2e.sh [BUILD_DIR]; BUILD_DIR (default build/test, the
# test command's sanitized tree) provides the host, the installer and the
# home-making tool, which are built there when missing or out of date.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}

scripts/install-deps.sh
if [[ ! -x /usr/bin/chromium ]] && ! scripts/install-deps.sh chromium; then
  echo "linux-e2e: skipped: Debian's chromium package could not be installed"
  exit 0
fi
source scripts/person-e2e.bash
person_e2e linux-e2e e2e/linux-driver.mjs "$build"
