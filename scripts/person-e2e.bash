# Sourced by linux-e2e.sh and firefox-e2e.sh, the tests of a person's path on
# Linux, once their browser is in place.
# person_e2e NAME DRIVER BUILD_DIR: builds the host, the installer and the
# home-making tool in BUILD_DIR (configured as the test command's sanitized
# tree when it is not yet), and runs the driver over them.
person_e2e() {
  local name=$1 driver=$2 build=$3
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "$name: FAILED: node and npm are needed to drive the browser" >&2
    return 1
  fi
  (cd e2e && npm ci --no-audit --no-fund --loglevel=error)

  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -G Ninja -DCORVELLE_SANITIZE=ON -DCORVELLE_WERROR=ON >/dev/null
  fi
  cmake --build "$build" --target corvelle-host corvelle-install corvelle-e2e-home

  if ! node "$driver" "$build/native-app/cmd/corvelle-host/corvelle-host" \
       "$build/native-app/cmd/corvelle-host/corvelle-install" "$build/e2e/corvelle-e2e-home"; then
    echo "$name: FAILED: a step of the person's path went wrong (see above)" >&2
    return 1
  fi
}
