#include "signer/darwin_keychain.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "darwin_standin/keychain.h"
#include "signer/certinfo.h"
#include "x509/testcerts.h"

namespace corvelle::signer {
namespace {

namespace kc = darwin_standin;
namespace tc = x509::testcerts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A certificate fit for signing documents, with a key of the given kind.
tc::Issued signingCert(const std::string& cn, tc::Key key = tc::NewECKey(), const EVP_MD* digest = EVP_sha256()) {
  // The usages and the absence of a CA mark are what get this certificate past the listing's
  // filter; the tests for left-out identities change exactly these fields.
  tc::Template t;
  t.subject = {{"CN", cn}};
  t.keyUsage = "critical,digitalSignature,nonRepudiation";
  t.key = std::move(key);
  t.digest = digest;
  return tc::Issue(t);
}

const tc::Issued& rsaCert() {
  // Built once and kept for the whole run, so every call gives the same key and therefore the same
  // ID. Tests rely on this when they add the identity and later ask for it by ID.
  static tc::Issued cert = signingCert("RSA signer", tc::NewRSAKey());
  return cert;
}

const tc::Issued& ecCert() {
  static tc::Issued cert = signingCert("EC signer");
  return cert;
}

// Pairs the certificate with its own private key, without token or failures; tests then change
// single fields.
kc::Identity identityOf(const tc::Issued& issued) {
  return {.certificateDER = issued.cert->Der(), .privateKey = issued.key};
}

std::string idOf(const tc::Issued& issued) { return FingerprintID(*issued.cert); }

const x509::Bytes kDigest(32, 0xa7);

// Checks a signature over kDigest only, so it suits just those tests that sign the default digest.
bool verifies(const x509::Certificate& cert, const x509::Bytes& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(cert.PublicKey(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_verify_init(ctx.get());
  // Names the hash behind the digest. For RSA it makes OpenSSL expect a SHA-256 DigestInfo, so a
  // payload with a wrong or missing prefix would not verify.
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  if (cert.PublicKeyAlgorithm() == x509::KeyAlgorithm::kRSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  // Compared with 1 because OpenSSL returns 0 for a wrong signature and may return a negative
  // value for other errors.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), kDigest.data(), kDigest.size()) == 1;
}

// The signing calls made, as "supported?" and "sign" steps with the
// algorithm's name and the payload's length.
std::vector<std::string> signingSteps() {
  std::vector<std::string> steps;
  for (const kc::Call& call : kc::Calls()) {
    // The algorithm is dereferenced only for these two functions; other recorded calls are left
    // out of the steps.
    if (call.function == "SecKeyIsAlgorithmSupported") {
      steps.push_back("supported? " + kc::AlgorithmName(*call.algorithm));
    } else if (call.function == "SecKeyCreateSignature") {
      steps.push_back(fmt::format("sign {} {}", kc::AlgorithmName(*call.algorithm), call.input.size()));
    }
  }
  return steps;
}

const std::string kRaw = "algid:sign:RSA:digest-PKCS1v15";
const std::string kSHA256 = "algid:sign:RSA:digest-PKCS1v15:SHA256";
const std::string kX962 = "algid:sign:ECDSA:digest-X962";

// Every test ends with the ledger showing each object the signer obtained
// released exactly once, on whatever path the test took.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { kc::Reset(); }
  void TearDown() override {
    // Has to come before the reset, while the ledger still describes the test that has just run.
    EXPECT_THAT(kc::LedgerProblems(), IsEmpty());
    kc::Reset();
  }

  // Signs with a valid digest and hash unless told otherwise, so a test spells out only the
  // argument it is about.
  Result<x509::Bytes> sign(std::string_view id, const x509::Bytes& digest = kDigest,
                           HashFunction hash = HashFunction::kSHA256) {
    return signer.Sign(context::Context::Background(), id, digest, hash);
  }

  DarwinKeychainSigner signer;
};

// A keychain without identities and the status for "not found" must look alike: an empty list, and
// a lookup that finds nothing. Any other status is an error for both List and Sign.
TEST_F(KeychainTest, QueryOutcomes) {
  struct Case {
    const char* name;
    OSStatus status;
    bool withIdentity;
    const char* listError;  // empty: an empty list
    const char* signError;
  };
  const Case cases[] = {
      {"no identities", errSecSuccess, false, "", "signer: certificate not found"},
      {"item not found", errSecItemNotFound, true, "", "signer: certificate not found"},
      {"other status", -25291, true, "signer: SecItemCopyMatching: OSStatus -25291",
       "signer: SecItemCopyMatching: OSStatus -25291"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Reset();
    if (c.withIdentity) kc::AddIdentity(identityOf(ecCert()));
    // The forced status outranks the stored identity, so the "item not found" case shows that the
    // status decides and not the keychain's content.
    kc::ForceQueryStatus(c.status);
    auto list = signer.List(context::Context::Background());
    if (*c.listError == '\0') {
      ASSERT_TRUE(list) << list.error().text();
      EXPECT_THAT(*list, IsEmpty());
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().text(), c.listError);
    }
    auto signature = sign(idOf(ecCert()));
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().text(), c.signError);
    // Callers tell a missing certificate from a keychain failure by this error, so the failing
    // status must not be reported as one.
    EXPECT_EQ(Is(signature.error(), ErrCertificateNotFound), c.status != -25291);
    EXPECT_THAT(kc::LedgerProblems(), IsEmpty());
  }
}

TEST_F(KeychainTest, ListKeepsReadableSigningIdentitiesInOrder) {
  tc::Template caTmpl;
  caTmpl.subject = {{"CN", "CA"}};
  caTmpl.basicConstraints = "critical,CA:TRUE";
  // The CA also gets digitalSignature, so its absence from the list cannot be explained by a
  // missing signing usage.
  caTmpl.keyUsage = "critical,digitalSignature,keyCertSign";
  tc::Issued ca = tc::Issue(caTmpl);
  tc::Template tlsTmpl;
  tlsTmpl.subject = {{"CN", "TLS"}};
  tlsTmpl.keyUsage = "digitalSignature";
  tlsTmpl.extKeyUsage = "serverAuth";
  tc::Issued tls = tc::Issue(tlsTmpl);
  tc::Template expiredTmpl;
  expiredTmpl.subject = {{"CN", "Expired"}};
  expiredTmpl.keyUsage = "digitalSignature";
  // The start moves back 100 days further than the end, which keeps it before the end. The
  // certificate is expected in the list: being expired does not filter it out.
  expiredTmpl.notBefore -= std::chrono::days(400);
  expiredTmpl.notAfter -= std::chrono::days(300);
  tc::Issued expired = tc::Issue(expiredTmpl);
  tc::Issued a1 = signingCert("A1");
  tc::Issued token = signingCert("Token");
  tc::Issued emptyToken = signingCert("Empty token");
  tc::Issued numberToken = signingCert("Number token");
  tc::Issued noKey = signingCert("No key");
  tc::Issued noAttributes = signingCert("No attributes");
  tc::Issued certFails = signingCert("Certificate fails");

  // Copies the plain identity and applies one change, so each entry below differs from a good one
  // in a single respect.
  auto with = [](const tc::Issued& i, auto change) {
    kc::Identity id = identityOf(i);
    change(id);
    return id;
  };
  auto same = [](kc::Identity&) {};
  // Thirteen identities go in and eight come out. The CA, the TLS server, the unparseable
  // certificate, the one whose copy fails and the one without data are dropped; the rest keep
  // their order, including the duplicate at the end.
  kc::SetIdentities({
      identityOf(a1),
      identityOf(ca),
      with(token, [](kc::Identity& id) { id.tokenID = "com.example.card:5F12"; }),
      identityOf(tls),
      {.certificateDER = {0x30, 0x03, 0x02, 0x01, 0x01}, .privateKey = a1.key},  // does not parse
      with(emptyToken, [](kc::Identity& id) { id.tokenID = ""; }),
      with(numberToken, [](kc::Identity& id) { id.tokenID = 7LL; }),
      with(noKey, [](kc::Identity& id) { id.copyPrivateKeyStatus = -25300; }),
      with(noAttributes, [](kc::Identity& id) {
        // The token text is set and then made unreadable along with the other attributes, so the
        // identity must be listed as "A1" with no provider.
        id.tokenID = "ignored";
        id.withoutAttributes = true;
      }),
      with(certFails, [](kc::Identity& id) { id.copyCertificateStatus = -25294; }),
      {.certificateDER = {}, .privateKey = a1.key},  // no certificate data
      identityOf(expired),
      with(a1, same),  // the same certificate through a second identity
  });

  auto list = signer.List(context::Context::Background());
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> got;
  for (const Certificate& c : *list) {
    EXPECT_EQ(c.ID, FingerprintID(*c.Leaf));
    EXPECT_THAT(c.Chain, IsEmpty());
    // Puts name, kind and provider into one string. The quotes make an empty provider visible,
    // which separates "Empty token" (A3, no text) from "No key" (A1).
    got.push_back(fmt::format("{} {} \"{}\"", c.Leaf->SubjectCommonName(), c.Kind, c.KeyProvider));
  }
  EXPECT_THAT(got, ElementsAre("A1 A1 \"\"", "Token A3 \"com.example.card:5F12\"", "Empty token A3 \"\"",
                               "Number token A3 \"\"", "No key A1 \"\"", "No attributes A1 \"\"", "Expired A1 \"\"",
                               "A1 A1 \"\""));
}

TEST_F(KeychainTest, LookupFindsEveryListedIdentityByExactID) {
  tc::Template caTmpl;
  caTmpl.subject = {{"CN", "CA"}};
  caTmpl.basicConstraints = "critical,CA:TRUE";
  caTmpl.keyUsage = "critical,keyCertSign";
  tc::Issued ca = tc::Issue(caTmpl);
  tc::Template serverTmpl;
  serverTmpl.subject = {{"CN", "tls.example"}};
  serverTmpl.keyUsage = "critical,digitalSignature";
  serverTmpl.extKeyUsage = "serverAuth";
  tc::Issued server = tc::Issue(serverTmpl);
  tc::Issued other = signingCert("Other");
  kc::Identity broken = identityOf(other);
  // The certificate of this identity cannot be copied, so its ID can never match, even though the
  // identity itself is in the keychain.
  broken.copyCertificateStatus = -25294;
  kc::Identity second = identityOf(ecCert());
  // Has the same certificate as the identity before it, but signing with it fails. A successful
  // signature therefore proves that the first match was used.
  second.failures[kc::Algorithm::kECDSADigestX962] = {.domain = "second", .code = 1};
  kc::SetIdentities({broken, identityOf(ca), identityOf(server), identityOf(ecCert()), second});

  auto first = sign(idOf(ecCert()));  // the first of two identities answers
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(verifies(*ecCert().cert, *first));

  // IDs are compared byte by byte, so the upper-case form of a valid ID must not match.
  std::string upper = idOf(ecCert());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Identities that the listing leaves out cannot sign either.
  for (const std::string& id : {idOf(ca), idOf(server), upper, idOf(other), std::string()}) {
    SCOPED_TRACE(id);
    auto missing = sign(id);
    ASSERT_FALSE(missing);
    // Equality, not just a matching cause: left-out, unreadable and unknown IDs all give the very
    // same error, so a caller cannot tell that a left-out identity exists.
    EXPECT_EQ(missing.error(), ErrCertificateNotFound);
  }
}

// The SHA-512 case has a 32-byte digest, the length that SHA-256 would need, so it is the hash
// that gets it refused. The lengths 31, 33 and 0 test the size check around its only accepted
// value.
TEST_F(KeychainTest, RefusedBeforeAnyKeychainCall) {
  struct Case {
    HashFunction hash;
    x509::Bytes digest;
    const char* error;
  };
  const Case cases[] = {
      {HashFunction::kSHA384, x509::Bytes(48), "signer: unsupported hash algorithm SHA-384 (only SHA-256 implemented for macOS Keychain)"},
      {HashFunction::kSHA512, x509::Bytes(32), "signer: unsupported hash algorithm SHA-512 (only SHA-256 implemented for macOS Keychain)"},
      {HashFunction::kSHA256, x509::Bytes(31), "signer: SHA-256 digest must be 32 bytes, got 31"},
      {HashFunction::kSHA256, x509::Bytes(33), "signer: SHA-256 digest must be 32 bytes, got 33"},
      {HashFunction::kSHA256, x509::Bytes(), "signer: SHA-256 digest must be 32 bytes, got 0"},
  };
  kc::AddIdentity(identityOf(ecCert()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto signature = sign(idOf(ecCert()), c.digest, c.hash);
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().text(), c.error);
  }
  // An identity that could sign was present all the time, so no recorded call means that the
  // checks really ran first.
  EXPECT_THAT(kc::Calls(), IsEmpty());
}

// Pins down which RSA algorithm is tried first. The prefix must match from the start, in the same
// case and with its final dot, and a token value that is not text never matches.
TEST_F(KeychainTest, AlgorithmOrderFollowsKeyAndToken) {
  struct Case {
    const char* name;
    std::optional<kc::AttributeValue> token;
    std::string first;
    std::size_t payload;
  };
  const Case cases[] = {
      {"no token", std::nullopt, kRaw, 51},
      {"other token", kc::AttributeValue("com.example.card"), kRaw, 51},
      {"cloud token", kc::AttributeValue("br.com.valid.vidaas.4f2a"), kSHA256, 32},
      {"cloud prefix alone", kc::AttributeValue("br.com.valid.vidaas."), kSHA256, 32},
      {"prefix further on", kc::AttributeValue("x.br.com.valid.vidaas.4f2a"), kRaw, 51},
      {"prefix in capitals", kc::AttributeValue("BR.COM.VALID.VIDAAS.4f2a"), kRaw, 51},
      {"prefix without its dot", kc::AttributeValue("br.com.valid.vidaas"), kRaw, 51},
      {"number token", kc::AttributeValue(12LL), kRaw, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Reset();
    kc::Identity id = identityOf(rsaCert());
    id.tokenID = c.token;
    kc::AddIdentity(id);
    auto signature = sign(idOf(rsaCert()));
    ASSERT_TRUE(signature) << signature.error().text();
    EXPECT_TRUE(verifies(*rsaCert().cert, *signature));
    // Exactly two steps: a first attempt that works ends the search, so the other algorithm is not
    // even queried. The payload is 51 bytes when we add the 19-byte prefix to the digest, and 32
    // when the platform does it.
    EXPECT_THAT(signingSteps(), ElementsAre("supported? " + c.first, fmt::format("sign {} {}", c.first, c.payload)));
    EXPECT_THAT(kc::LedgerProblems(), IsEmpty());
  }
}

TEST_F(KeychainTest, RSASignaturesAgreeAcrossAlgorithms) {
  kc::AddIdentity(identityOf(rsaCert()));
  auto raw = sign(idOf(rsaCert()));
  kc::Identity cloud = identityOf(rsaCert());
  cloud.tokenID = "br.com.valid.vidaas.1";
  // Replaces the stored identity with the same key behind a cloud token, so only the order of
  // algorithms differs between the two signatures.
  kc::SetIdentities({cloud});
  auto sha = sign(idOf(rsaCert()));
  ASSERT_TRUE(raw && sha);
  EXPECT_EQ(raw->size(), 256u);
  // PKCS #1 v1.5 signatures involve no randomness, so the same key and digest must give identical
  // bytes whichever side built the DigestInfo.
  EXPECT_EQ(*raw, *sha);
  EXPECT_TRUE(verifies(*rsaCert().cert, *raw));
}

// The curve does not change the algorithm or the payload: P-384 also signs the 32-byte digest as
// it is. With a single input there is no second attempt after a failure.
TEST_F(KeychainTest, ECDSATriesOneAlgorithmWhateverTheCurve) {
  tc::Issued p384 = signingCert("P-384", tc::Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), EVP_PKEY_free));
  for (const tc::Issued* cert : {&ecCert(), static_cast<const tc::Issued*>(&p384)}) {
    kc::Reset();
    kc::AddIdentity(identityOf(*cert));
    auto signature = sign(idOf(*cert));
    ASSERT_TRUE(signature) << signature.error().text();
    EXPECT_TRUE(verifies(*cert->cert, *signature));
    EXPECT_THAT(signingSteps(), ElementsAre("supported? " + kX962, "sign " + kX962 + " 32"));

    kc::Identity failing = identityOf(*cert);
    // Code -3 in the token domain is not the cancel code, so the error must keep its description
    // and must not turn into a cancellation.
    failing.failures[kc::Algorithm::kECDSADigestX962] = {.domain = "CryptoTokenKit", .code = -3, .description = "card removed"};
    kc::SetIdentities({failing});
    auto failed = sign(idOf(*cert));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "signer: SecKeyCreateSignature: card removed (code -3)");
    EXPECT_THAT(kc::LedgerProblems(), IsEmpty());
  }
}

TEST_F(KeychainTest, UnsupportedKeyTypeRefusedBeforeThePrivateKey) {
  // The digest is null because Ed25519 does its own hashing and certificates with such keys are
  // signed without naming one.
  tc::Issued ed = signingCert("Ed", tc::Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free), nullptr);
  kc::AddIdentity(identityOf(ed));
  auto signature = sign(idOf(ed));
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().text(), "signer: unsupported public key type ED25519");
  // The lookup reads the key's attributes; signing never fetches the key.
  std::vector<std::string> functions;
  // The full list of calls is compared, because the absence of a second SecIdentityCopyPrivateKey
  // is what this test is about.
  for (const kc::Call& call : kc::Calls()) functions.push_back(call.function);
  EXPECT_THAT(functions, ElementsAre("SecItemCopyMatching", "SecIdentityCopyCertificate", "SecCertificateCopyData",
                                     "SecIdentityCopyPrivateKey", "SecKeyCopyAttributes"));
}

// RSA outcomes: what each attempt does, what Sign reports, and which steps
// were taken. "ok" marks a signature.
TEST_F(KeychainTest, RSAFailuresAndCancellations) {
  using A = kc::Algorithm;
  // This cancellation stops the attempts at once, whatever the domain.
  kc::SignatureFailure cancel{.domain = "NSOSStatusErrorDomain", .code = -128};
  // The token framework's own cancellation. It counts only if it is still the last error when the
  // attempts have run out.
  kc::SignatureFailure ctkCancel{.domain = "com.apple.CryptoTokenKit", .code = -4, .description = "cancelled"};
  // The same code from another domain, which has to stay an ordinary failure.
  kc::SignatureFailure otherMinus4{.domain = "com.example.Token", .code = -4, .description = "token said no"};
  kc::SignatureFailure broken{.domain = "com.example.Token", .code = -25293, .description = "boom"};
  // The signature fails without any CFError, which covers the null branch of signatureError.
  kc::SignatureFailure silent{.withError = false};
  struct Case {
    const char* name;
    std::vector<A> unsupported;
    std::map<A, kc::SignatureFailure> failures;
    std::optional<std::string> token;
    std::string outcome;
    std::vector<std::string> steps;
  };
  const std::string rawSign = "sign " + kRaw + " 51", shaSign = "sign " + kSHA256 + " 32";
  const std::string rawAsk = "supported? " + kRaw, shaAsk = "supported? " + kSHA256;
  // A later failure replaces an earlier one, while an unsupported algorithm does not. So a token
  // cancel followed by "unsupported" ends as a cancellation, but followed by "boom" it ends as
  // "boom", and followed by a success it leaves no trace.
  const Case cases[] = {
      {"none supported", {A::kRSADigestPKCS1v15Raw, A::kRSADigestPKCS1v15SHA256}, {}, {},
       "signer: key does not support the required digest signing algorithm", {rawAsk, shaAsk}},
      {"first unsupported", {A::kRSADigestPKCS1v15Raw}, {}, {}, "ok", {rawAsk, shaAsk, shaSign}},
      {"user cancels first", {}, {{A::kRSADigestPKCS1v15Raw, cancel}}, {}, ErrUserCancelled.text(), {rawAsk, rawSign}},
      {"user cancels first on cloud token", {}, {{A::kRSADigestPKCS1v15SHA256, cancel}}, "br.com.valid.vidaas.9",
       ErrUserCancelled.text(), {shaAsk, shaSign}},
      {"token cancel then unsupported", {A::kRSADigestPKCS1v15SHA256}, {{A::kRSADigestPKCS1v15Raw, ctkCancel}}, {},
       ErrUserCancelled.text(), {rawAsk, rawSign, shaAsk}},
      {"token cancel then success", {}, {{A::kRSADigestPKCS1v15Raw, ctkCancel}}, {}, "ok", {rawAsk, rawSign, shaAsk, shaSign}},
      {"token cancel then other failure", {}, {{A::kRSADigestPKCS1v15Raw, ctkCancel}, {A::kRSADigestPKCS1v15SHA256, broken}},
       {}, "signer: SecKeyCreateSignature: boom (code -25293)", {rawAsk, rawSign, shaAsk, shaSign}},
      {"-4 of another domain", {A::kRSADigestPKCS1v15SHA256}, {{A::kRSADigestPKCS1v15Raw, otherMinus4}}, {},
       "signer: SecKeyCreateSignature: token said no (code -4)", {rawAsk, rawSign, shaAsk}},
      {"failure then unsupported", {A::kRSADigestPKCS1v15SHA256}, {{A::kRSADigestPKCS1v15Raw, broken}}, {},
       "signer: SecKeyCreateSignature: boom (code -25293)", {rawAsk, rawSign, shaAsk}},
      {"failure then success", {}, {{A::kRSADigestPKCS1v15Raw, broken}}, {}, "ok", {rawAsk, rawSign, shaAsk, shaSign}},
      {"no CFError then unsupported", {A::kRSADigestPKCS1v15SHA256}, {{A::kRSADigestPKCS1v15Raw, silent}}, {},
       "signer: SecKeyCreateSignature failed", {rawAsk, rawSign, shaAsk}},
      {"no CFError then failure", {}, {{A::kRSADigestPKCS1v15Raw, silent}, {A::kRSADigestPKCS1v15SHA256, broken}}, {},
       "signer: SecKeyCreateSignature: boom (code -25293)", {rawAsk, rawSign, shaAsk, shaSign}},
      {"failure then no CFError", {}, {{A::kRSADigestPKCS1v15Raw, broken}, {A::kRSADigestPKCS1v15SHA256, silent}}, {},
       "signer: SecKeyCreateSignature failed", {rawAsk, rawSign, shaAsk, shaSign}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kc::Reset();
    kc::Identity id = identityOf(rsaCert());
    id.unsupported = c.unsupported;
    id.failures = c.failures;
    if (c.token) id.tokenID = *c.token;
    kc::AddIdentity(id);
    auto signature = sign(idOf(rsaCert()));
    if (c.outcome == "ok") {
      ASSERT_TRUE(signature) << signature.error().text();
      EXPECT_TRUE(verifies(*rsaCert().cert, *signature));
    } else {
      ASSERT_FALSE(signature);
      EXPECT_EQ(signature.error().text(), c.outcome);
      // Checks both directions: a cancellation must be the ErrUserCancelled value itself, and no
      // other failure may be equal to it.
      EXPECT_EQ(signature.error() == ErrUserCancelled, c.outcome == ErrUserCancelled.text());
    }
    // The steps show what the outcome alone cannot, such as that the user was not prompted a
    // second time after cancelling.
    EXPECT_EQ(signingSteps(), c.steps);
    EXPECT_THAT(kc::LedgerProblems(), IsEmpty());
  }
}

// Code -4 outside the token framework's domain keeps its details, so callers can still read
// domain, code and description from the error and not only its text.
TEST_F(KeychainTest, TokenErrorKeepsItsParts) {
  kc::Identity id = identityOf(ecCert());
  id.failures[kc::Algorithm::kECDSADigestX962] = {.domain = "com.example.Token", .code = -4, .description = "no"};
  kc::AddIdentity(id);
  auto signature = sign(idOf(ecCert()));
  ASSERT_FALSE(signature);
  const tokenError* detail = As<tokenError>(signature.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->domain, "com.example.Token");
  EXPECT_EQ(detail->code, -4);
  EXPECT_EQ(detail->desc, "no");
}

TEST_F(KeychainTest, PrivateKeyUnavailable) {
  kc::Identity id = identityOf(ecCert());
  // The lookup puts up with this failure and treats the key as having no token, so the identity is
  // still found. The error appears only when Sign fetches the key for signing.
  id.copyPrivateKeyStatus = -25300;
  kc::AddIdentity(id);
  auto signature = sign(idOf(ecCert()));
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().text(), "signer: SecIdentityCopyPrivateKey: OSStatus -25300");
}

}  // namespace
}  // namespace corvelle::signer
