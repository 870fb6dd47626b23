#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the project
# need, and any named as arguments. Idempotent: apt runs only when something
# is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3 openssl
  libssl-dev libcurl4-openssl-dev liburiparser-dev libfmt-dev
  nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev time
  libp11-kit-dev p11-kit p11-kit-modules libnss3 libpcsclite-dev
  softhsm2 opensc libnss3-tools gnutls-bin
  dpkg-dev file lintian
  libgtk-3-dev xvfb xdotool openbox tesseract-ocr imagemagick weston
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
# A machine that has just started may still be installing packages of its
# own: wait for apt's locks for a bounded time rather than fail at once.
# apt-get install waits by itself (DPkg::Lock::Timeout); apt-get update does
# not apply that option to the package lists' lock, and may even end with
# status 0 when it could not take it, so its words decide.
lock_timeout=${CORVELLE_APT_LOCK_TIMEOUT:-300}
update() {
  local deadline=$((SECONDS + lock_timeout)) out status
  for (( ; ; )); do
    status=0
    out=$("${sudo[@]}" apt-get -qq update 2>&1) || status=$?
    if ! grep -q 'Could not get lock' <<<"$out"; then break; fi
    if ((SECONDS >= deadline)); then status=1 && break; fi
    echo "install-deps: another apt holds the package lists; waiting" >&2
    sleep 5
  done
  [[ -z $out ]] || echo "$out" >&2
  return "$status"
}
echo "installing: ${missing[*]}" >&2
update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$lock_timeout" \
  install -y -qq "${missing[@]}" >/dev/null
