#!/usr/bin/env bash
# Cold start of the Release corvelle-host in normal and in test-signer mode,
# timed side by side with bench/floor.c (read one frame, write one frame),
# followed by the dynamic loader's own account of each start.
# Usage: bench/startup.sh [RUNS]   (default 300 runs of each program)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCORVELLE_BENCH=ON -DCORVELLE_TESTS=OFF >/dev/null
cmake --build build/bench --target corvelle-host floor_host startup_bench >/dev/null
host=build/bench/native-app/cmd/corvelle-host/corvelle-host
floor=build/bench/bench/floor_host

build/bench/bench/startup_bench "$runs" floor="$floor" \
  host-normal="$host" CORVELLE_TEST_SIGNER= \
  host-test-signer="$host" CORVELLE_TEST_SIGNER=1

version=$(mktemp)
trap 'rm -f "$version"' EXIT
printf '\x1e\x00\x00\x00{"type":"VERSION","nonce":"1"}' >"$version"
for mode in normal test-signer; do
  [[ $mode == normal ]] && signer= || signer=1
  echo
  echo "$mode: $(ldd "$host" | wc -l) shared objects;" \
       "$(CORVELLE_TEST_SIGNER=$signer LD_DEBUG=statistics "$host" <"$version" 2>&1 >/dev/null |
          grep -E 'total startup time|final number of relocations:|number of relocations from cache' |
          sed -E 's/^ *[0-9]+: *//' | tr -s ' \t' ' ' | paste -sd ';')"
done
