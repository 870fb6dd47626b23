#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors, runs the whole test suite, runs the chain builder's
# tests under ThreadSanitizer, gives each fuzz target a short smoke run, has
# real Chromium drive the sanitized host, follows a person's path on Linux
# (installer, Chromium, real dialogs, real tokens), then builds, installs,
# tries and purges the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCORVELLE_SANITIZE=ON -DCORVELLE_WERROR=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j2
scripts/tsan.sh
scripts/fuzz.sh 30
scripts/e2e.sh build/test/native-app/cmd/corvelle-host/corvelle-host
scripts/linux-e2e.sh build/test
scripts/package-test.sh
