#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors, runs the whole test suite, runs the chain builder's
# tests under ThreadSanitizer, gives each fuzz target a short smoke run, has
# real Chromium drive the sanitized host, follows a person's path on Linux in
# Chromium and in Firefox (installer, real dialogs, real tokens), then builds,
# installs, tries and purges the Debian package. Each phase prints its
# duration as it ends, and a table of them closes the run, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=() durations=() started=$SECONDS
summary() {
  local status=$? i
  echo
  echo "phase               seconds"
  for i in "${!phases[@]}"; do printf '%-20s%7d\n' "${phases[$i]}" "${durations[$i]}"; done
  printf '%-20s%7d\n' total $((SECONDS - started))
  return $status
}
trap summary EXIT

# phase NAME COMMAND...: runs COMMAND as one timed phase of the run.
phase() {
  local name=$1 begin=$SECONDS
  shift
  local status=0
  echo "== $name" >&2
  "$@" || status=$?
  [[ $status -eq 0 ]] || name+=" (failed)"
  phases+=("$name")
  durations+=($((SECONDS - begin)))
  echo "== $name: $((SECONDS - begin)) s" >&2
  return $status
}

phase install-deps scripts/install-deps.sh
phase configure cmake -S . -B build/test -G Ninja -DCORVELLE_SANITIZE=ON -DCORVELLE_WERROR=ON >/dev/null
phase build cmake --build build/test
phase ctest ctest --test-dir build/test --output-on-failure -j2
phase tsan scripts/tsan.sh
phase fuzz scripts/fuzz.sh 30
phase browser scripts/e2e.sh build/test/native-app/cmd/corvelle-host/corvelle-host
phase linux-browser scripts/linux-e2e.sh build/test
phase firefox-browser scripts/firefox-e2e.sh build/test
phase package scripts/package-test.sh
