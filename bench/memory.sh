#!/usr/bin/env bash
# Peak resident memory of the Release corvelle-host while it serves 100 SIGN
# requests of 512 KiB each (the largest frame) and then a CERT listing, in
# test-signer mode (every request is signed) and in normal mode (the keychain
# is empty, so each request ends without a certificate).
# Usage: bench/memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCORVELLE_BENCH=ON -DCORVELLE_TESTS=OFF >/dev/null
cmake --build build/bench --target corvelle-host >/dev/null
host=build/bench/native-app/cmd/corvelle-host/corvelle-host

requests=$(mktemp)
python3 - "$requests" <<'PY'
import json, struct, sys
def frame(payload):
    return struct.pack('=I', len(payload)) + payload
def sign(i):
    r = {"type": "SIGN", "nonce": str(i), "origin": "https://a.example",
         "cert_id": "memory-test-cert", "hash_algorithm": "SHA-256",
         "hash": "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "document_hint": ""}
    pad = 524288 - len(json.dumps(r, separators=(',', ':')))
    r["document_hint"] = "x" * pad
    payload = json.dumps(r, separators=(',', ':')).encode()
    assert len(payload) == 524288
    return frame(payload)
with open(sys.argv[1], 'wb') as f:
    for i in range(100):
        f.write(sign(i))
    f.write(frame(b'{"type":"CERT","nonce":"c","origin":"https://a.example"}'))
PY

out=$(mktemp)
trap 'rm -f "$requests" "$out"' EXIT
for mode in test-signer normal; do
  [[ $mode == normal ]] && signer= || signer=1
  kib=$(CORVELLE_TEST_SIGNER=$signer /usr/bin/time -v "$host" <"$requests" 2>&1 >"$out" |
        sed -n 's/.*Maximum resident set size (kbytes): //p')
  # A figure only counts if every request was answered.
  answered=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); n=i=0
while i < len(d): i += 4 + int.from_bytes(d[i:i+4], sys.byteorder); n += 1
print(n)' "$out")
  [[ $answered == 101 ]] || { echo "$mode: only $answered of 101 requests answered" >&2; exit 1; }
  awk -v m="$mode" -v k="$kib" \
    'BEGIN { printf "%-12s peak RSS %6d KiB (%.2f MiB) serving 100 x 512 KiB SIGN + CERT\n", m, k, k / 1024 }'
done
