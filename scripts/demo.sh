#!/usr/bin/env bash
# Builds the host and has it answer a scripted conversation, as a browser
# would hold it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVELLE_TESTS=OFF >/dev/null
cmake --build build/release --target corvelle-host
python3 scripts/converse.py build/release/native-app/cmd/corvelle-host/corvelle-host \
  scripts/conversation.jsonl
