/*
 * Tests CheckSignature without a token: signWith signs directly with OpenSSL, issue puts a key
 * into a certificate, and a table pairs certificates with signatures that must or must not verify.
 */
#include "signer/signaturecheck.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "x509/openssl.h"
#include "x509/testcerts.h"

namespace corvelle::signer {
namespace {

using x509::testcerts::Issued;

// Uses the same digest type and padding as CheckSignature, so a rejected pair differs in key or
// digest, not in format. Failures throw, which keeps them from passing for a mismatch.
x509::Bytes signWith(const x509::testcerts::Key& key, const x509::Bytes& digest) {
  x509::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  const bool rsa = EVP_PKEY_is_a(key.get(), "RSA") == 1;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)) {
    throw std::runtime_error("sign setup");
  }
  // size goes in as the room available and comes back as the bytes used. An RSA-2048 signature
  // takes 256 of the 512, and DER ECDSA varies in length, so the rest is cut off.
  x509::Bytes signature(512);
  std::size_t size = signature.size();
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest.data(), digest.size()) != 1) {
    throw std::runtime_error("sign");
  }
  signature.resize(size);
  return signature;
}

// The key is moved into the template; tests sign through the key member of the Issued that comes
// back.
Issued issue(x509::testcerts::Key key) {
  x509::testcerts::Template t;
  t.key = std::move(key);
  return x509::testcerts::Issue(t);
}

TEST(CheckSignatureTest, OnlyTheCertificatesKeyOverThatDigestPasses) {
  const Issued rsa = issue(x509::testcerts::NewRSAKey());
  const Issued rsaOther = issue(x509::testcerts::NewRSAKey());
  const Issued ec = issue(x509::testcerts::NewECKey());
  const Issued ecOther = issue(x509::testcerts::NewECKey());
  // Both digests have the 32 bytes of a SHA-256 result and differ in every bit.
  const x509::Bytes digest(32, 0x5a);
  const x509::Bytes otherDigest(32, 0xa5);
  const struct {
    const char* name;
    const Issued* cert;
    x509::Bytes signature;
    bool passes;
  } cases[] = {
      {"RSA PKCS#1 v1.5", &rsa, signWith(rsa.key, digest), true},
      {"ECDSA", &ec, signWith(ec.key, digest), true},
      {"RSA, another key", &rsa, signWith(rsaOther.key, digest), false},
      {"ECDSA, another key", &ec, signWith(ecOther.key, digest), false},
      {"ECDSA, another digest", &ec, signWith(ec.key, otherDigest), false},
      {"not a signature", &ec, x509::Bytes{0x30, 0x00}, false},
      {"empty", &rsa, x509::Bytes{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = CheckSignature(*c.cert->cert, digest, c.signature, HashFunction::kSHA256);
    if (c.passes) {
      EXPECT_FALSE(err) << err.text();
    } else {
      // Rejections must give this very error: accepting any error would let a failed setup count
      // as a rejected signature.
      EXPECT_EQ(err, ErrSignatureMismatch) << (err ? err.text() : "passed");
    }
  }
}

}  // namespace
}  // namespace corvelle::signer
