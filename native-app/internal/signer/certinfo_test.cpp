/*
 * Checks certificate identifiers and the verdict on signing fitness with certificates issued on
 * the spot. The fingerprint is compared with one that OpenSSL computes by another route, and the
 * verdicts come from a table that gives the expected reason for each mix of extensions.
 */
#include "signer/certinfo.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "x509/testcerts.h"

namespace corvelle::signer {
namespace {

using ::testing::MatchesRegex;

// The expected value comes from X509_digest on a certificate parsed anew, while FingerprintID
// hashes the DER bytes directly, so agreement shows that the identifier covers the complete
// encoding.
TEST(FingerprintIDTest, IsTheSHA256FingerprintOfTheWholeEncoding) {
  const auto cert = x509::testcerts::Issue({}).cert;
  // d2i_X509 moves the pointer it is given past what it read, so it gets a local one.
  const unsigned char* p = cert->Der().data();
  x509::X509Ptr native(d2i_X509(nullptr, &p, static_cast<long>(cert->Der().size())));
  ASSERT_TRUE(native);
  unsigned char md[32];
  unsigned int length = 0;
  ASSERT_TRUE(X509_digest(native.get(), EVP_sha256(), md, &length));
  std::string want;
  // The width of two keeps leading zeros: byte 0x0a must give "0a", or the text would come out
  // shorter than 64 digits.
  for (unsigned int i = 0; i < length; ++i) want += fmt::format("{:02x}", md[i]);

  const std::string id = FingerprintID(*cert);
  EXPECT_EQ(id, want);
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{64}"));

  // The signature is part of what is hashed.
  x509::Bytes changed = cert->Der();
  // The last byte of a DER certificate belongs to the signature value, so flipping one bit leaves
  // all lengths intact and the result still parses.
  changed.back() ^= 1;
  auto other = x509::Certificate::Parse(changed);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(FingerprintID(**other), id);
}

// Some rows break several rules at once to fix their order: a CA with keyCertSign and serverAuth
// must report kCA, and keyEncipherment with serverAuth must report kKeyUsage. The last three rows
// demand whole OIDs: 1.3.6.1.5.5.7.3.361 begins with the text of the accepted 1.3.6.1.5.5.7.3.36,
// yet must not match it.
TEST(IsSigningCertificateTest, Table) {
  constexpr Unfitness fit = Unfitness::kNone;
  constexpr Unfitness ca = Unfitness::kCA;
  constexpr Unfitness usage = Unfitness::kKeyUsage;
  constexpr Unfitness purpose = Unfitness::kOtherPurpose;
  const struct {
    const char* name;
    const char* basicConstraints;
    const char* keyUsage;
    const char* extKeyUsage;
    Unfitness want;
  } cases[] = {
      {"CA", "critical,CA:TRUE", "digitalSignature,keyCertSign", "", ca},
      {"CA for other purposes", "critical,CA:TRUE", "keyCertSign", "serverAuth", ca},
      {"not a CA", "critical,CA:FALSE", "digitalSignature", "", fit},
      {"no key usage", "", "", "emailProtection", usage},
      {"keyCertSign only", "", "keyCertSign", "", usage},
      {"keyEncipherment only", "", "keyEncipherment", "emailProtection", usage},
      {"keyEncipherment for TLS servers", "", "keyEncipherment", "serverAuth", usage},
      {"digitalSignature, no purposes", "", "critical,digitalSignature", "", fit},
      {"nonRepudiation + documentSigning", "", "nonRepudiation", "1.3.6.1.5.5.7.3.36", fit},
      {"serverAuth only", "", "digitalSignature", "serverAuth", purpose},
      {"serverAuth + codeSigning", "", "digitalSignature", "serverAuth,codeSigning", purpose},
      {"serverAuth + clientAuth", "", "digitalSignature", "serverAuth,clientAuth", fit},
      {"emailProtection listed last", "", "digitalSignature", "serverAuth,emailProtection", fit},
      {"anyExtendedKeyUsage", "", "digitalSignature", "anyExtendedKeyUsage", fit},
      {"Microsoft document signing", "", "digitalSignature", "1.3.6.1.4.1.311.10.3.12", fit},
      {"Adobe documents", "", "nonRepudiation", "serverAuth,1.2.840.113583.1.1.5", fit},
      {"longer OID sharing a prefix", "", "digitalSignature", "1.3.6.1.5.5.7.3.361", purpose},
      {"extra arc", "", "digitalSignature", "1.2.840.113583.1.1.5.1", purpose},
      {"missing arc", "", "digitalSignature", "1.3.6.1.4.1.311.10.3", purpose},
  };
  for (const auto& tc : cases) {
    x509::testcerts::Template tmpl;
    tmpl.basicConstraints = tc.basicConstraints;
    tmpl.keyUsage = tc.keyUsage;
    tmpl.extKeyUsage = tc.extKeyUsage;
    const x509::CertificatePtr cert = x509::testcerts::Issue(tmpl).cert;
    // Both functions are checked for each row, so they cannot drift apart. EXPECT lets the
    // remaining rows run after a failure, and the name tells which row failed.
    EXPECT_EQ(SigningUnfitness(*cert), tc.want) << tc.name;
    EXPECT_EQ(IsSigningCertificate(*cert), tc.want == fit) << tc.name;
  }
}

}  // namespace
}  // namespace corvelle::signer
