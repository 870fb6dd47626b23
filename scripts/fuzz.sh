#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build/fuzz and runs each
# one for SECONDS (default 30) from its committed seeds. New inputs collect in
# build/fuzz/corpus/NAME and are reused by the next run; a crash, leak or
# failed check leaves its input in build/fuzz/artifacts/ and fails the run.
# Usage: scripts/fuzz.sh [SECONDS [NAME...]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(host json certs base64 applescript pkcs11)

scripts/install-deps.sh
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCORVELLE_FUZZ=ON -DCORVELLE_TESTS=OFF -DCORVELLE_WERROR=ON >/dev/null
cmake --build build/fuzz --target "${targets[@]/%/_fuzz}"

passed=0 failed=()
mkdir -p build/fuzz/artifacts
for t in "${targets[@]}"; do
  work=build/fuzz/corpus/$t
  mkdir -p "$work"
  dict=()
  [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
  echo "fuzz: $t for ${seconds}s" >&2
  if build/fuzz/fuzz/"${t}"_fuzz -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       "${dict[@]}" -artifact_prefix="build/fuzz/artifacts/$t-" "$work" "fuzz/corpus/$t"; then
    passed=$((passed + 1))
  else
    failed+=("$t")
  fi
done
echo "fuzz: $passed passed, ${#failed[@]} failed${failed:+ (${failed[*]})}"
[[ ${#failed[@]} -eq 0 ]]
