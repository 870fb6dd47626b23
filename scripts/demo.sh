#!/usr/bin/env bash
# Builds the host and has it answer, in test-signer mode, the conversation a
# page holds: VERSION, CERT, then SIGN of a sample document's SHA-256. Then
# checks with OpenSSL that the signature verifies against the certificate the
# host listed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVELLE_TESTS=OFF >/dev/null
cmake --build build/release --target corvelle-host

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
document=scripts/sample-document.txt
python3 - "$document" > "$work/conversation.jsonl" <<'PY'
import base64, hashlib, json, sys
digest = hashlib.sha256(open(sys.argv[1], "rb").read()).digest()
origin = "https://assinar.example"
for request in (
    {"type": "VERSION", "nonce": "demo-1"},
    {"type": "CERT", "nonce": "demo-2", "origin": origin},
    {"type": "SIGN", "nonce": "demo-3", "origin": origin, "cert_id": "memory-test-cert",
     "hash": base64.b64encode(digest).decode(), "hash_algorithm": "SHA-256",
     "document_hint": "sample-document.txt"},
):
    print(json.dumps(request))
PY

CORVELLE_TEST_SIGNER=1 python3 scripts/converse.py \
  build/release/native-app/cmd/corvelle-host/corvelle-host \
  "$work/conversation.jsonl" "$work/answers.json"

python3 - "$work" <<'PY'
import base64, json, sys
work = sys.argv[1]
answers = json.load(open(f"{work}/answers.json"))
certificate = answers[1]["certificates"][0]["certificate_der"]
open(f"{work}/certificate.der", "wb").write(base64.b64decode(certificate))
open(f"{work}/signature.der", "wb").write(base64.b64decode(answers[2]["signature"]))
PY
openssl x509 -inform DER -in "$work/certificate.der" -pubkey -noout > "$work/public.pem"
echo "checking the signature of $document with the listed certificate's key:"
openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature.der" "$document"
