#!/usr/bin/env bash
# Builds the chain tests with ThreadSanitizer in build/tsan and runs them:
# they drive one chain builder from several threads at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/tsan -G Ninja -DCORVELLE_TSAN=ON -DCORVELLE_WERROR=ON >/dev/null
cmake --build build/tsan --target chain_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  build/tsan/native-app/internal/chain/chain_test
