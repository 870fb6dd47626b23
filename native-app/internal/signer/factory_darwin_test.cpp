#include "signer/factory.h"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "darwin_standin/keychain.h"
#include "signer/certinfo.h"
#include "testutil/process.h"
#include "x509/testcerts.h"

namespace corvelle::signer {
namespace {

namespace tc = x509::testcerts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

tc::Issued signingCert(const std::string& cn, tc::Key key) {
  tc::Template t;
  t.subject = {{"CN", cn}};
  t.keyUsage = "digitalSignature";
  t.key = std::move(key);
  return tc::Issue(t);
}

// Writes the key first, then the certificate, and leaves out whichever is null, which is how the
// file without a private key is made.
std::string pem(const x509::Certificate* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (key != nullptr) PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (cert != nullptr) {
    const unsigned char* der = cert->Der().data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &der, static_cast<long>(cert->Der().size())),
                                                  X509_free);
    PEM_write_bio_X509(bio.get(), x.get());
  }
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { darwin_standin::Reset(); }
  void TearDown() override {
    // The environment outlives the test, so a folder left set would fill the keychain of a later
    // one.
    unsetenv("CORVELLE_KEYCHAIN_DIR");
    EXPECT_THAT(darwin_standin::LedgerProblems(), IsEmpty());
    darwin_standin::Reset();
  }
};

TEST_F(FactoryTest, WithoutFolderTheKeychainIsEmpty) {
  unsetenv("CORVELLE_KEYCHAIN_DIR");
  auto list = NewPlatformSigner()->List(context::Context::Background());
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
}

TEST_F(FactoryTest, FillsTheKeychainFromAFolderOfIdentities) {
  testutil::TempDir dir;
  auto path = [&](const std::string& name) { return dir.path() + "/" + name; };
  tc::Issued ec = signingCert("EC card", tc::NewECKey());
  tc::Issued rsa = signingCert("RSA soft", tc::NewRSAKey());
  tc::Issued open = signingCert("Open", tc::NewECKey());
  tc::Key stranger = tc::NewECKey();
  // "10-" sorts before "2-": file-name order, not number order.
  testutil::WriteFile(path("2-rsa.pem"), pem(rsa.cert.get(), rsa.key.get()), 0600);
  testutil::WriteFile(path("10-ec.pem"), pem(ec.cert.get(), ec.key.get()), 0600);
  // Shares its stem with 10-ec.pem: its text becomes that certificate's KeyProvider, without the
  // newline, and the Kind turns to A3. Mode 0644 is accepted here, though not on a file holding a
  // key.
  testutil::WriteFile(path("10-ec.token"), "com.example.card:01\n", 0644);
  testutil::WriteFile(path("3-open.pem"), pem(open.cert.get(), open.key.get()), 0644);
  testutil::WriteFile(path("4-garbage.pem"), "not a certificate", 0600);
  testutil::WriteFile(path("5-nokey.pem"), pem(ec.cert.get(), nullptr), 0600);
  testutil::WriteFile(path("6-wrongkey.pem"), pem(ec.cert.get(), stranger.get()), 0600);
  testutil::WriteFile(path("7-alone.token"), "ignored", 0600);
  testutil::WriteFile(path("notes.txt"), "ignored", 0600);
  setenv("CORVELLE_KEYCHAIN_DIR", dir.path().c_str(), 1);

  ::testing::internal::CaptureStderr();
  std::shared_ptr<Signer> signer = NewPlatformSigner();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("3-open.pem: permissions 0644 are too open"));
  EXPECT_THAT(err, HasSubstr("4-garbage.pem: no certificate"));
  EXPECT_THAT(err, HasSubstr("5-nokey.pem: no private key"));
  EXPECT_THAT(err, HasSubstr("6-wrongkey.pem: the private key does not belong to the certificate"));
  // One line for each of files 3 to 6; the stray token file and notes.txt are passed over
  // silently.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);

  auto list = signer->List(context::Context::Background());
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> got;
  for (const Certificate& c : *list) got.push_back(c.Leaf->SubjectCommonName() + " " + c.Kind + " " + c.KeyProvider);
  // The second entry ends in a space because a certificate without a token file has an empty
  // KeyProvider.
  EXPECT_THAT(got, ElementsAre("EC card A3 com.example.card:01", "RSA soft A1 "));

  // Sign takes a finished digest, so 32 bytes of any value suit SHA-256, and EVP_PKEY_verify
  // checks them without hashing again.
  const x509::Bytes digest(32, 1);
  for (const tc::Issued* cert : {&ec, &rsa}) {
    auto signature = signer->Sign(context::Context::Background(), FingerprintID(*cert->cert), digest, HashFunction::kSHA256);
    ASSERT_TRUE(signature) << signature.error().text();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(cert->cert->PublicKey(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature->data(), signature->size(), digest.data(), digest.size()), 1);
  }
}

}  // namespace
}  // namespace corvelle::signer
