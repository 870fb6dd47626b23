/*
 * Checks the parser against certificates made to order by testcerts::Issue, which encodes and
 * signs a template and sends the result through Certificate::Parse. One test compares the fields
 * of a leaf and its root with their templates, one walks the key usage bits, and one feeds Parse
 * damaged or surplus input. Expected values come from the templates or are written out, and
 * OpenSSL itself confirms the signature.
 */
#include "x509/certificate.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "x509/testcerts.h"

namespace corvelle::x509 {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CertificateTest, ReadsWhatTheIssuerWrote) {
  testcerts::Template rootTmpl;
  // Two common names, so that taking the first instead of the last would show up as "Old Root" in
  // the leaf's issuer name.
  rootTmpl.subject = {{"CN", "Old Root"}, {"O", "Org"}, {"CN", "Root"}};
  rootTmpl.basicConstraints = "critical,CA:TRUE";
  rootTmpl.keyUsage = "critical,keyCertSign,cRLSign";
  // An RSA root over a leaf with the default P-256 key makes the leaf's key algorithm differ from
  // its signature algorithm, so mixing up the two would fail below.
  rootTmpl.key = testcerts::NewRSAKey(1024);
  const auto root = testcerts::Issue(rootTmpl);

  testcerts::Template leafTmpl;
  leafTmpl.subject = {{"C", "AA"}, {"CN", "First"}, {"O", "Org"}, {"CN", "Last Ação"}};
  leafTmpl.keyUsage = "critical,digitalSignature,nonRepudiation";
  // One purpose by name and one by number; both have to come back in dotted decimal and in this
  // order.
  leafTmpl.extKeyUsage = "emailProtection,1.3.6.1.4.1.311.10.3.12";
  // The OCSP entry stands first and has to be left out, while the two CA Issuers entries keep
  // their order.
  leafTmpl.authorityInfoAccess =
      "OCSP;URI:http://ocsp.example,caIssuers;URI:http://a.example/ca.cer,"
      "caIssuers;URI:http://b.example/ca.p7c";
  // OpenSSL writes years up to 2049 as UTCTime and later ones as GeneralizedTime, so the two dates
  // cover both encodings.
  leafTmpl.notBefore = sys_days{2020y / January / 2} + 3h + 4min + 5s;
  leafTmpl.notAfter = sys_days{2051y / June / 30} + 23h + 59min + 59s;  // GeneralizedTime
  const auto leaf = testcerts::Issue(leafTmpl, &root);
  const Certificate& c = *leaf.cert;

  EXPECT_EQ(c.Version(), 3);
  EXPECT_EQ(c.RawIssuer(), root.cert->RawSubject());
  EXPECT_NE(c.RawSubject(), c.RawIssuer());
  EXPECT_EQ(c.SubjectCommonName(), "Last Ação");
  EXPECT_EQ(c.IssuerCommonName(), "Root");
  EXPECT_EQ(c.NotBefore(), leafTmpl.notBefore);
  EXPECT_EQ(c.NotAfter(), leafTmpl.notAfter);
  EXPECT_EQ(c.KeyUsageBits(), kKeyUsageDigitalSignature | kKeyUsageContentCommitment);
  EXPECT_THAT(c.ExtKeyUsages(), ElementsAre("1.3.6.1.5.5.7.3.4", "1.3.6.1.4.1.311.10.3.12"));
  EXPECT_FALSE(c.BasicConstraintsValid());
  EXPECT_FALSE(c.IsCA());
  EXPECT_THAT(c.IssuingCertificateURLs(),
              ElementsAre("http://a.example/ca.cer", "http://b.example/ca.p7c"));
  EXPECT_EQ(c.PublicKeyAlgorithm(), KeyAlgorithm::kECDSA);
  // EVP_PKEY_eq answers 1 only for equal keys and may answer with a negative number, so the result
  // is compared with 1 and not taken as a truth value.
  EXPECT_EQ(EVP_PKEY_eq(c.PublicKey(), leaf.key.get()), 1);
  EXPECT_EQ(c.SignatureAlgorithm(), "1.2.840.113549.1.1.11");  // sha256WithRSAEncryption

  // The signature is the tail of the encoding and verifies with the issuer's key.
  const Bytes& der = c.Der();
  // Guards the next line: std::equal reads as many bytes from the encoding as the signature has,
  // counted from the back.
  ASSERT_LT(c.Signature().size(), der.size());
  EXPECT_TRUE(std::equal(c.Signature().rbegin(), c.Signature().rend(), der.rbegin()));
  const unsigned char* p = der.data();
  // Decodes again from Der() alone, so the verification also proves that the stored copy is
  // complete.
  X509Ptr reparsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(X509_verify(reparsed.get(), root.cert->PublicKey()), 1);

  const Certificate& r = *root.cert;
  EXPECT_EQ(r.RawSubject(), r.RawIssuer());
  EXPECT_TRUE(r.BasicConstraintsValid());
  EXPECT_TRUE(r.IsCA());
  EXPECT_EQ(r.KeyUsageBits(), kKeyUsageCertSign | kKeyUsageCRLSign);
  EXPECT_THAT(r.ExtKeyUsages(), IsEmpty());
  EXPECT_THAT(r.IssuingCertificateURLs(), IsEmpty());
  EXPECT_EQ(r.PublicKeyAlgorithm(), KeyAlgorithm::kRSA);
}

// Each row sets one usage, except that encipherOnly and decipherOnly come with keyAgreement: 16 |
// 128 = 144 and 16 | 256 = 272. decipherOnly is bit 8, the first bit of the second byte, and would
// be lost if reading stopped after one byte. The empty row leaves the extension out and expects 0.
TEST(CertificateTest, KeyUsageBitsFollowTheirPositionInTheBitString) {
  const struct {
    const char* keyUsage;
    std::uint32_t want;
  } cases[] = {
      {"", 0},
      {"digitalSignature", kKeyUsageDigitalSignature},
      {"nonRepudiation", kKeyUsageContentCommitment},
      {"keyEncipherment", kKeyUsageKeyEncipherment},
      {"dataEncipherment", kKeyUsageDataEncipherment},
      {"keyAgreement,encipherOnly", kKeyUsageKeyAgreement | kKeyUsageEncipherOnly},
      {"keyAgreement,decipherOnly", kKeyUsageKeyAgreement | kKeyUsageDecipherOnly},
      {"keyCertSign", kKeyUsageCertSign},
      {"cRLSign", kKeyUsageCRLSign},
  };
  for (const auto& tc : cases) {
    testcerts::Template tmpl;
    tmpl.keyUsage = tc.keyUsage;
    EXPECT_EQ(testcerts::Issue(tmpl).cert->KeyUsageBits(), tc.want) << tc.keyUsage;
  }
}

TEST(CertificateTest, RefusesWhatIsNotExactlyOneCertificate) {
  const Bytes good = testcerts::Issue({}).cert->Der();
  // One byte short, so the outer length promises more than the input holds and decoding fails.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  // The first certificate decodes without complaint here; only the check for unread bytes refuses
  // the input, as with the single trailing byte.
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());

  const struct {
    const char* name;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"not DER", {'h', 'e', 'l', 'l', 'o'}},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"two certificates", twice},
  };
  for (const auto& tc : cases) {
    auto parsed = Certificate::Parse(tc.der);
    // Stops the test on a success, because error() is read next. Decoding failures and trailing
    // data take different paths in Parse but share the message prefix.
    ASSERT_FALSE(parsed) << tc.name;
    EXPECT_TRUE(parsed.error().text().starts_with("x509: ")) << parsed.error().text();
  }
}

}  // namespace
}  // namespace corvelle::x509
