#!/usr/bin/env bash
# A person's path on Linux in Firefox with real parts only: a home whose
# Firefox profile holds an imported A1 identity, and a SoftHSM token (an A3
# identity), corvelle-install run there, Debian's Firefox ESR (headless,
# driven over WebDriver BiDi) on that profile with a test add-on talking to
# the installed host in normal mode, the host's dialogs (corvelle-dialog) on Xvfb
# answered with xdotool, and corvelle-install --uninstall. See
# e2e/firefox-driver.mjs.
# Usage: scripts/firefox-e2e.sh [BUILD_DIR]; BUILD_DIR (default build/test,
# the test command's sanitized tree) provides the host, the installer and the
# home-making tool, which are built there when missing or out of date.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}

# strace watches the host's standard error, which Firefox keeps to itself.
scripts/install-deps.sh strace
if [[ ! -x /usr/bin/firefox-esr ]] && ! scripts/install-deps.sh firefox-esr; then
  echo "firefox-e2e: skipped: Debian's firefox-esr package could not be installed"
  exit 0
fi
source scripts/person-e2e.bash
person_e2e firefox-e2e e2e/firefox-driver.mjs "$build"
