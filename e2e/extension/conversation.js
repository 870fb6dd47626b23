// The conversation between the test extension and the host, step by step, in
// the order the driver runs them. Each step's run() gets the worker's session
// (ports by name, state shared between steps), checks every answer and returns
// a one-line account, or throws. Its checks serve linux-conversation.js too.
//
// The driver reads the same list for the host's side of each step:
//   dialog    the answer the stand-in dialog gives during the step ("approve",
//             "cancel", or "hang": it stays open); without it, no dialog may
//             be shown;
//   hostExit  the step ends a host process: the fatal line it must leave on
//             standard error ("" for none, a clean end with status 0), and
//             with withinMs, how soon it and any open dialog must be gone.
import { bytesToBase64, base64ToBytes, verifyP256 } from './signature.js';

export const origin = 'https://e2e.corvelle.test';
const maxMessageSize = 524288;
const testSubject = 'CN=Corvelle Test Signer,O=Corvelle (certificado de teste - NAO USAR EM PRODUCAO)';

export function show(value) {
  const text = JSON.stringify(value) ?? String(value);
  return text.length > 300 ? `${text.slice(0, 300)}...` : text;
}

// Compares as JSON text, so the order of the answer's keys counts too.
export function expectEqual(actual, expected, what = 'answer') {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: got ${show(actual)}, want ${show(expected)}`);
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// Chromium sends a message as the JSON.stringify text of the posted object,
// so a filler member brings a request to an exact size on the wire.
function versionOfSize(nonce, size) {
  const request = { type: 'VERSION', nonce, padding: '' };
  request.padding = 'x'.repeat(size - new TextEncoder().encode(JSON.stringify(request)).length);
  return request;
}

function versionAnswer(nonce) {
  return { nonce, api: '1.0', result: 'ok', host_version: '0.2.4' };
}

// Documents as a page holds them: the bytes, and the SHA-256 digest it sends.
export async function documents(count, name) {
  const docs = [];
  for (let i = 1; i <= count; i++) {
    const hint = `${name}-${i}.pdf`;
    const bytes = new TextEncoder().encode(`conteudo de ${hint}`);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    docs.push({ hint, bytes, hash: bytesToBase64(digest) });
  }
  return docs;
}

// `verify` is the check for the certificate's kind of key.
export async function expectVerified(certificate, doc, signature, verify = verifyP256) {
  expect(signature, `no signature for ${doc.hint}`);
  const ok = await verify(base64ToBytes(certificate.certificate_der), doc.bytes,
    base64ToBytes(signature));
  expect(ok, `the signature of ${doc.hint} does not verify against certificate_der`);
}

export function batchRequest(nonce, certificate, docs) {
  return {
    type: 'SIGN_BATCH', nonce, origin, cert_id: certificate.id,
    items: docs.map((d) => ({ hash: d.hash, hash_algorithm: 'SHA-256', document_hint: d.hint })),
  };
}

export const steps = [
  {
    name: 'version',
    async run(s) {
      const port = s.port('first');
      const answer = await port.request({ type: 'VERSION', nonce: 'e2e-version' });
      expectEqual(answer, versionAnswer('e2e-version'));
      return `host_version ${answer.host_version}, ` +
        `first answer ${port.firstAnswerMs.toFixed(1)} ms after connectNative`;
    },
  },
  {
    name: 'cert',
    async run(s) {
      const answer = await s.port('first').request({ type: 'CERT', nonce: 'e2e-cert', origin });
      expect(answer.result === 'ok' && answer.certificates?.length === 1,
        `want one certificate, got ${show(answer)}`);
      const [cert] = answer.certificates;
      expectEqual([cert.id, cert.kind, cert.subject, cert.issuer],
        ['memory-test-cert', 'A1', testSubject, testSubject], 'certificate');
      s.state.certificate = cert;
      return `${cert.id}: ${cert.subject}`;
    },
  },
  {
    name: 'sign',
    async run(s) {
      const [doc] = await documents(1, 'contrato');
      const answer = await s.port('first').request({
        type: 'SIGN', nonce: 'e2e-sign', origin, cert_id: s.state.certificate.id,
        hash: doc.hash, hash_algorithm: 'SHA-256', document_hint: doc.hint,
      });
      expect(answer.result === 'ok', `want result ok, got ${show(answer)}`);
      await expectVerified(s.state.certificate, doc, answer.signature);
      return 'signature verified with WebCrypto';
    },
  },
  {
    name: 'sign-batch-approved',
    dialog: 'approve',
    async run(s) {
      const docs = await documents(20, 'lote');
      const answer = await s.port('first').request(
        batchRequest('e2e-batch', s.state.certificate, docs));
      expect(answer.result === 'ok' && answer.signatures?.length === docs.length,
        `want result ok with ${docs.length} signatures, got ${show(answer)}`);
      for (const [i, item] of answer.signatures.entries()) {
        expect(item.result === 'ok', `item ${i + 1}: ${show(item)}`);
        await expectVerified(s.state.certificate, docs[i], item.signature);
      }
      return `${docs.length} signatures verified with WebCrypto`;
    },
  },
  {
    name: 'sign-batch-cancelled',
    dialog: 'cancel',
    async run(s) {
      const docs = await documents(2, 'recusado');
      const answer = await s.port('first').request(
        batchRequest('e2e-cancel', s.state.certificate, docs));
      expectEqual(answer, { nonce: 'e2e-cancel', api: '1.0', result: 'user_cancelled' });
      return 'user_cancelled';
    },
  },
  {
    name: 'invalid-request',
    async run(s) {
      // Characters that travel differently in each direction: raw UTF-8 from
      // the browser, escapes from the host.
      const nonce = 'e2e <&> \u00e9 \u2028 \u{1F600}';
      const answer = await s.port('first').request({ type: 'PING', nonce });
      expectEqual(answer, {
        nonce, api: '1.0', result: 'invalid_request',
        error_message: 'messaging: unknown request type: "PING"',
      });
      return `${answer.error_message}, nonce echoed`;
    },
  },
  {
    name: 'largest-request',
    async run(s) {
      const answer = await s.port('first').request(versionOfSize('e2e-largest', maxMessageSize));
      expectEqual(answer, versionAnswer('e2e-largest'));
      return `${maxMessageSize} bytes accepted`;
    },
  },
  {
    name: 'oversized-request',
    hostExit: { fatal: 'corvelle-host: read request: messaging: message exceeds 524288 bytes' },
    async run(s) {
      const port = s.port('first');
      port.post(versionOfSize('e2e-oversized', maxMessageSize + 1));
      const event = await port.next();
      expect('closed' in event, `want the port to close, got the answer ${show(event.answer)}`);
      expect(event.closed !== '', 'the port closed without an error');
      return `${maxMessageSize + 1} bytes: port closed with "${event.closed}"`;
    },
  },
  {
    name: 'fresh-port',
    async run(s) {
      const answer = await s.port('second').request({ type: 'VERSION', nonce: 'e2e-fresh' });
      expectEqual(answer, versionAnswer('e2e-fresh'));
      return 'a new host answers VERSION';
    },
  },
  {
    name: 'disconnect',
    hostExit: { fatal: '' },
    async run(s) {
      s.port('second').disconnect();
      return 'port closed by the extension';
    },
  },
  {
    name: 'dialog-open',
    dialog: 'hang',
    async run(s) {
      const docs = await documents(2, 'abandonado');
      s.port('third').post(batchRequest('e2e-abandoned', s.state.certificate, docs));
      return 'batch posted; its dialog stays open';
    },
  },
  {
    // Chromium kills a host 2 s after its port closes; the host must not
    // wait for that, and must not leave its dialog on the screen.
    name: 'disconnect-during-dialog',
    hostExit: { fatal: '', withinMs: 1500 },
    async run(s) {
      s.port('third').disconnect();
      return 'port closed while the dialog was open';
    },
  },
];
