#include "signer/certinfo.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "x509/testcerts.h"

namespace corvelle::signer {
namespace {

using ::testing::MatchesRegex;

TEST(FingerprintIDTest, IsTheSHA256FingerprintOfTheWholeEncoding) {
  const auto cert = x509::testcerts::Issue({}).cert;
  const unsigned char* p = cert->Der().data();
  x509::X509Ptr native(d2i_X509(nullptr, &p, static_cast<long>(cert->Der().size())));
  ASSERT_TRUE(native);
  unsigned char md[32];
  unsigned int length = 0;
  ASSERT_TRUE(X509_digest(native.get(), EVP_sha256(), md, &length));
  std::string want;
  for (unsigned int i = 0; i < length; ++i) want += fmt::format("{:02x}", md[i]);

  const std::string id = FingerprintID(*cert);
  EXPECT_EQ(id, want);
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{64}"));

  // The signature is part of what is hashed.
  x509::Bytes changed = cert->Der();
  changed.back() ^= 1;
  auto other = x509::Certificate::Parse(changed);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(FingerprintID(**other), id);
}

TEST(IsSigningCertificateTest, Table) {
  const struct {
    const char* name;
    const char* basicConstraints;
    const char* keyUsage;
    const char* extKeyUsage;
    bool want;
  } cases[] = {
      {"CA", "critical,CA:TRUE", "digitalSignature,keyCertSign", "", false},
      {"not a CA", "critical,CA:FALSE", "digitalSignature", "", true},
      {"no key usage", "", "", "emailProtection", false},
      {"keyCertSign only", "", "keyCertSign", "", false},
      {"keyEncipherment only", "", "keyEncipherment", "emailProtection", false},
      {"digitalSignature, no purposes", "", "critical,digitalSignature", "", true},
      {"nonRepudiation + documentSigning", "", "nonRepudiation", "1.3.6.1.5.5.7.3.36", true},
      {"serverAuth only", "", "digitalSignature", "serverAuth", false},
      {"serverAuth + codeSigning", "", "digitalSignature", "serverAuth,codeSigning", false},
      {"serverAuth + clientAuth", "", "digitalSignature", "serverAuth,clientAuth", true},
      {"emailProtection listed last", "", "digitalSignature", "serverAuth,emailProtection", true},
      {"anyExtendedKeyUsage", "", "digitalSignature", "anyExtendedKeyUsage", true},
      {"Microsoft document signing", "", "digitalSignature", "1.3.6.1.4.1.311.10.3.12", true},
      {"Adobe documents", "", "nonRepudiation", "serverAuth,1.2.840.113583.1.1.5", true},
      {"longer OID sharing a prefix", "", "digitalSignature", "1.3.6.1.5.5.7.3.361", false},
      {"extra arc", "", "digitalSignature", "1.2.840.113583.1.1.5.1", false},
      {"missing arc", "", "digitalSignature", "1.3.6.1.4.1.311.10.3", false},
  };
  for (const auto& tc : cases) {
    x509::testcerts::Template tmpl;
    tmpl.basicConstraints = tc.basicConstraints;
    tmpl.keyUsage = tc.keyUsage;
    tmpl.extKeyUsage = tc.extKeyUsage;
    EXPECT_EQ(IsSigningCertificate(*x509::testcerts::Issue(tmpl).cert), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace corvelle::signer
