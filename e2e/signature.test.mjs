// The extension's signature check, against keys, certificates and signatures
// made by the openssl command, signing a bare digest as the host does.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ecdsaDerToRaw, publicKeyInfo, verifyP256, verifyRSA } from './extension/signature.js';

function openssl(...args) {
  return execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
}

const keyKinds = [
  {
    verify: verifyP256,
    genpkey: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256'],
    sign: [],
    // Several signatures, so that r or s values with a leading zero byte or
    // shorter than 32 bytes come along now and then.
    signatures: 8,
  },
  {
    verify: verifyRSA,
    genpkey: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048'],
    // The digest wrapped in its DigestInfo, as PKCS #1 v1.5 signs it.
    sign: ['-pkeyopt', 'digest:sha256'],
    signatures: 1,
  },
];

for (const kind of keyKinds) {
  describe(kind.verify.name, () => {
    let dir;
    let certificate;
    const file = (name) => path.join(dir, name);

    // Signs SHA-256(message) as a prehashed digest, the way the host signs
    // what the page sends.
    function signDigest(message, key = 'key.pem') {
      fs.writeFileSync(file('digest'), createHash('sha256').update(message).digest());
      return new Uint8Array(openssl('pkeyutl', '-sign', '-inkey', file(key), '-in', file('digest'),
        ...kind.sign));
    }

    before(() => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvelle-signature-'));
      for (const key of ['key.pem', 'other.pem']) openssl('genpkey', ...kind.genpkey, '-out', file(key));
      certificate = new Uint8Array(openssl('req', '-x509', '-key', file('key.pem'), '-subj',
        '/CN=Signature Check/O=Corvelle', '-days', '1', '-outform', 'DER'));
    });
    after(() => fs.rmSync(dir, { recursive: true, force: true }));

    test('finds the public key of the certificate', () => {
      const expected = openssl('pkey', '-in', file('key.pem'), '-pubout', '-outform', 'DER');
      assert.deepEqual(Buffer.from(publicKeyInfo(certificate)), expected);
    });

    test('accepts signatures of the message and refuses anything else', async () => {
      const message = new TextEncoder().encode('contrato 1');
      for (let i = 0; i < kind.signatures; i++) {
        assert.equal(await kind.verify(certificate, message, signDigest(message)), true);
      }
      const signature = signDigest(message);
      assert.equal(
        await kind.verify(certificate, new TextEncoder().encode('contrato 2'), signature), false);
      assert.equal(await kind.verify(certificate, message, signDigest(message, 'other.pem')), false);
    });
  });
}

describe('ecdsaDerToRaw', () => {
  const ff = (n) => new Array(n).fill(0xff);
  const seven = (n) => new Array(n).fill(0x07);

  test('pads short values and drops the sign byte', () => {
    // r has its top bit set, so DER writes 33 bytes; s is only 31 bytes long.
    const der = Uint8Array.from([0x30, 68, 0x02, 33, 0x00, ...ff(32), 0x02, 31, ...seven(31)]);
    assert.deepEqual([...ecdsaDerToRaw(der)], [...ff(32), 0x00, ...seven(31)]);
  });

  const malformed = [
    ['not a sequence', [0x31, 6, 0x02, 1, 1, 0x02, 1, 1]],
    ['s is no integer', [0x30, 6, 0x02, 1, 1, 0x04, 1, 1]],
    ['r longer than the curve', [0x30, 38, 0x02, 33, 0x01, ...ff(32), 0x02, 1, 1]],
    ['a third value', [0x30, 9, 0x02, 1, 1, 0x02, 1, 1, 0x02, 1, 1]],
    ['bytes after the sequence', [0x30, 6, 0x02, 1, 1, 0x02, 1, 1, 0x00]],
    ['length past the end', [0x30, 7, 0x02, 1, 1, 0x02, 1, 1]],
  ];
  for (const [name, bytes] of malformed) {
    test(`refuses ${name}`, () => {
      assert.throws(() => ecdsaDerToRaw(Uint8Array.from(bytes)), /^Error: DER: /);
    });
  }
});
