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
  libp11-kit-dev p11-kit-modules libnss3
  softhsm2 opensc libnss3-tools gnutls-bin
  dpkg-dev file lintian
  zenity xvfb xdotool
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
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
