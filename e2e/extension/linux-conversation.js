// The conversation of the Linux tests (e2e/linux-driver.mjs with Chromium,
// e2e/firefox-driver.mjs with Firefox): the host as the installer left it,
// in normal mode, over the person's own identities, with its real dialogs
// answered on a virtual display. run(session, home) gets what the driver
// made: the identities (home.a1, the one in the browser's own database, and
// home.a3 on the token, each with name and subject) and the token's label
// (home.token). steps(browser) names the steps and their nonces after the
// browser ("linux-cert" for Chromium, "firefox-cert" for Firefox).
//
// The driver reads the same list for the dialogs of each step, in the order
// they must appear:
//   title    the window's title;
//   shows    shows(home): what the dialog must show the person (documents,
//            identity, token);
//   answer   "approve" (Tab to Assinar, then Return), "cancel" (Escape) or
//            "pin" (types the token's PIN, then Return).
// A step without dialogs must show none.
import {
  batchRequest, documents, expect, expectEqual, expectVerified, origin, show,
} from './conversation.js';
import { verifyP256, verifyRSA } from './signature.js';

const consent = 'Corvelle - Assinatura digital';
const pinPrompt = 'Corvelle - PIN do token';
// An answer that waits for dialogs: the driver answers each within a second
// of its window, but GTK takes seconds to start on a loaded machine.
const dialogAnswerMs = 30_000;

async function sign(s, browser, nonce, certificate, doc) {
  return s.port(browser).request({
    type: 'SIGN', nonce, origin, cert_id: certificate.id,
    hash: doc.hash, hash_algorithm: 'SHA-256', document_hint: doc.hint,
  }, dialogAnswerMs);
}

export const steps = (browser) => [
  {
    name: `${browser}-cert`,
    async run(s, home) {
      const answer = await s.port(browser).request(
        { type: 'CERT', nonce: `${browser}-cert`, origin });
      expect(answer.result === 'ok' && answer.certificates, `want certificates, got ${show(answer)}`);
      const subjects = answer.certificates.map((c) => c.subject);
      // Nothing but the home's identities: the host must not reach past HOME
      // and SOFTHSM2_CONF to the machine's own database or tokens.
      expectEqual(subjects.toSorted(), [home.a1.subject, home.a3.subject].toSorted(), 'subjects');
      const a1 = answer.certificates.find((c) => c.subject === home.a1.subject);
      const a3 = answer.certificates.find((c) => c.subject === home.a3.subject);
      expectEqual([a1.kind, 'key_provider' in a1], ['A1', false], 'the NSS identity (kind, key_provider)');
      expect(a3.kind === 'A3', `the token identity's kind is ${a3.kind}, want A3`);
      const token = `token=${encodeURIComponent(home.token)}`;
      expect(a3.key_provider?.startsWith('pkcs11:') && a3.key_provider.split(';').includes(token),
        `the token identity's key_provider ${show(a3.key_provider)} is not a pkcs11: URI with ${token}`);
      s.state.a1 = a1;
      s.state.a3 = a3;
      return `A1 ${a1.subject}; A3 ${a3.subject}, key_provider ${a3.key_provider}`;
    },
  },
  {
    name: `${browser}-sign-a1`,
    dialogs: [
      { title: consent, shows: (home) => ['contrato-a1-1.pdf', home.a1.name], answer: 'approve' },
    ],
    async run(s) {
      const [doc] = await documents(1, 'contrato-a1');
      const answer = await sign(s, browser, `${browser}-sign`, s.state.a1, doc);
      expect(answer.result === 'ok', `want result ok, got ${show(answer)}`);
      await expectVerified(s.state.a1, doc, answer.signature, verifyRSA);
      return 'RSA signature verified with WebCrypto (RSASSA-PKCS1-v1_5, SHA-256)';
    },
  },
  {
    name: `${browser}-batch-a3`,
    dialogs: [
      {
        title: consent,
        shows: (home) => ['lote-a3-1.pdf', 'lote-a3-2.pdf', 'lote-a3-3.pdf', home.a3.name],
        answer: 'approve',
      },
      { title: pinPrompt, shows: (home) => [home.token, home.a3.name], answer: 'pin' },
    ],
    async run(s) {
      const docs = await documents(3, 'lote-a3');
      const answer = await s.port(browser).request(
        batchRequest(`${browser}-batch`, s.state.a3, docs), dialogAnswerMs);
      expect(answer.result === 'ok' && answer.signatures?.length === docs.length,
        `want result ok with ${docs.length} signatures, got ${show(answer)}`);
      for (const [i, item] of answer.signatures.entries()) {
        expect(item.result === 'ok', `item ${i + 1}: ${show(item)}`);
        await expectVerified(s.state.a3, docs[i], item.signature, verifyP256);
      }
      return `${docs.length} ECDSA P-256 signatures verified with WebCrypto`;
    },
  },
  {
    name: `${browser}-sign-cancelled`,
    dialogs: [{ title: consent, shows: () => ['recusado-1.pdf'], answer: 'cancel' }],
    async run(s) {
      const [doc] = await documents(1, 'recusado');
      const answer = await sign(s, browser, `${browser}-cancel`, s.state.a1, doc);
      expectEqual(answer, { nonce: `${browser}-cancel`, api: '1.0', result: 'user_cancelled' });
      return 'user_cancelled';
    },
  },
];

// The extension going away while a consent dialog is open: a SIGN on a port
// of its own, which the driver lets stand until the dialog is up, then the
// port's disconnect. What the host does then is the driver's to watch.
export const hangupSteps = (browser) => [
  {
    name: `${browser}-hangup-sign`,
    dialogs: [{ title: consent, shows: () => ['abandonado-1.pdf'] }],
    async run(s) {
      const [doc] = await documents(1, 'abandonado');
      s.port(`${browser}-hangup`).post({
        type: 'SIGN', nonce: `${browser}-hangup`, origin, cert_id: s.state.a1.id,
        hash: doc.hash, hash_algorithm: 'SHA-256', document_hint: doc.hint,
      });
      return `SIGN of ${doc.hint} sent on a port of its own`;
    },
  },
  {
    name: `${browser}-hangup`,
    async run(s) {
      s.port(`${browser}-hangup`).disconnect();
      return 'port disconnected';
    },
  },
];
