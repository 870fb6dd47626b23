// Checks the host's signatures the way a page would: with WebCrypto alone.
// The host returns ECDSA signatures in DER and certificates in DER, while
// WebCrypto wants r||s and a SubjectPublicKeyInfo, so this module reads just
// enough DER to bridge the two. It runs in the extension's service worker and
// in Node (for its own tests), so it uses nothing but WebCrypto, atob and btoa.

export function base64ToBytes(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

export function bytesToBase64(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

// One DER element at `offset`: its tag, where its content starts and ends,
// and where the element ends.
function readElement(der, offset) {
  if (offset + 2 > der.length) throw new Error('DER: truncated element');
  const tag = der[offset];
  let length = der[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count < 1 || count > 3 || start + count > der.length) {
      throw new Error('DER: unsupported length');
    }
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + der[start + i];
    start += count;
  }
  const end = start + length;
  if (end > der.length) throw new Error('DER: element runs past its container');
  return { tag, start, end };
}

function expectTag(element, tag, what) {
  if (element.tag !== tag) {
    throw new Error(`DER: ${what}: tag 0x${element.tag.toString(16)}, want 0x${tag.toString(16)}`);
  }
  return element;
}

const SEQUENCE = 0x30;
const INTEGER = 0x02;
const EXPLICIT_VERSION = 0xa0;

// The certificate's SubjectPublicKeyInfo, as WebCrypto's "spki" import takes it.
export function publicKeyInfo(certificateDer) {
  const cert = expectTag(readElement(certificateDer, 0), SEQUENCE, 'certificate');
  const tbs = expectTag(readElement(certificateDer, cert.start), SEQUENCE, 'tbsCertificate');
  let next = tbs.start;
  if (certificateDer[next] === EXPLICIT_VERSION) next = readElement(certificateDer, next).end;
  // serialNumber, signature, issuer, validity, subject
  for (let i = 0; i < 5; i++) next = readElement(certificateDer, next).end;
  const spki = expectTag(readElement(certificateDer, next), SEQUENCE, 'subjectPublicKeyInfo');
  return certificateDer.slice(next, spki.end);
}

// A DER ECDSA-Sig-Value (SEQUENCE of INTEGER r, INTEGER s) as the fixed-width
// r||s that WebCrypto verifies; `size` is the curve's field size in bytes.
export function ecdsaDerToRaw(der, size = 32) {
  const seq = expectTag(readElement(der, 0), SEQUENCE, 'signature');
  if (seq.end !== der.length) throw new Error('DER: bytes after the signature');
  const raw = new Uint8Array(2 * size);
  let next = seq.start;
  for (const [index, name] of ['r', 's'].entries()) {
    const int = expectTag(readElement(der, next), INTEGER, name);
    let value = der.subarray(int.start, int.end);
    // DER adds a zero byte in front of a value whose top bit is set.
    while (value.length > 0 && value[0] === 0) value = value.subarray(1);
    if (value.length > size) throw new Error(`DER: ${name} is longer than ${size} bytes`);
    raw.set(value, (index + 1) * size - value.length);
    next = int.end;
  }
  if (next !== seq.end) throw new Error('DER: bytes after s');
  return raw;
}

// Whether `derSignature` is a P-256 signature over SHA-256(message) by the key
// of the certificate. WebCrypto hashes the message itself, so the caller keeps
// the message whose digest it sent to the host.
export async function verifyP256(certificateDer, message, derSignature) {
  const key = await crypto.subtle.importKey(
    'spki', publicKeyInfo(certificateDer), { name: 'ECDSA', namedCurve: 'P-256' }, false,
    ['verify']);
  return crypto.subtle.verify(
    { name: 'ECDSA', hash: 'SHA-256' }, key, ecdsaDerToRaw(derSignature), message);
}

// Whether `signature` is an RSASSA-PKCS1-v1_5 signature over SHA-256(message)
// by the key of the certificate.
export async function verifyRSA(certificateDer, message, signature) {
  const key = await crypto.subtle.importKey(
    'spki', publicKeyInfo(certificateDer), { name: 'RSASSA-PKCS1-v1_5', hash: 'SHA-256' }, false,
    ['verify']);
  return crypto.subtle.verify('RSASSA-PKCS1-v1_5', key, signature, message);
}
