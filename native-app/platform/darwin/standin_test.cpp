#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "darwin_standin/keychain.h"

namespace corvelle::darwin_standin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// EVP_PKEY_Q_keygen is variadic and reads its extra arguments by type: a size_t of bits for RSA,
// which is why the 2048 is not a plain int, a curve name for EC, and nothing for a type such as
// ED25519. The shared_ptr frees the key with EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> newKey(const char* type) {
  EVP_PKEY* key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                  : std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return {key, EVP_PKEY_free};
}

// Generated once per process and shared by the tests, since making an RSA key is slow. Reset does
// not touch it, because the static keeps its own reference.
const std::shared_ptr<EVP_PKEY>& rsaKey() {
  static auto key = newKey("RSA");
  return key;
}

const std::shared_ptr<EVP_PKEY>& ecKey() {
  static auto key = newKey("EC");
  return key;
}

// Builds the identity query as the signer does, with keys and values of the
// caller's own, and releases them again.
OSStatus query(CFTypeRef* result) {
  CFStringRef k1 = CFStringCreateWithCString(kCFAllocatorDefault, "class", kCFStringEncodingUTF8);
  CFStringRef v1 = CFStringCreateWithCString(kCFAllocatorDefault, "idnt", kCFStringEncodingUTF8);
  const void* keys[] = {k1, kSecMatchLimit, kSecReturnRef};
  const void* values[] = {v1, kSecMatchLimitAll, kCFBooleanTrue};
  CFDictionaryRef q = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  // The dictionary was created with the retaining callbacks and holds its own references, so these
  // can go before the query runs.
  CFRelease(k1);
  CFRelease(v1);
  OSStatus status = SecItemCopyMatching(q, result);
  CFRelease(q);
  return status;
}

// Resetting on both sides keeps forced statuses, identities and ledger entries from passing
// between tests in either direction.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
};

// Each case performs one pattern of use on a fresh ledger and names a part of the problem it must
// leave, or an empty text for none.
TEST_F(StandinTest, LedgerNamesEveryMisuse) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* problem;  // empty: none
  };
  auto data = [] { return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("ab"), 2); };
  // The caller owns the returned array but none of its elements.
  auto identities = [] {
    CFTypeRef array = nullptr;
    EXPECT_EQ(query(&array), errSecSuccess);
    return static_cast<CFArrayRef>(array);
  };
  const Case cases[] = {
      {"balanced", [&] { CFRelease(data()); }, ""},
      {"retain then two releases", [&] { CFRelease(CFRetain(data())); }, "leaked: CFData 2 bytes"},
      {"leaked", [&] { data(); }, "leaked: CFData 2 bytes (from CFDataCreate)"},
      {"released twice",
       [&] {
         CFDataRef d = data();
         CFRelease(d);
         // The first release took the count to zero, but the object keeps its place in the ledger,
         // so this one is recognised as a second release of it.
         CFRelease(d);
       },
       "released again after its last release"},
      {"used after release",
       [&] {
         CFDataRef d = data();
         CFRelease(d);
         CFDataGetLength(d);
       },
       "CFDataGetLength: CFData 2 bytes (from CFDataCreate) used after its last release"},
      {"borrowed element released",
       [&] {
         CFArrayRef a = identities();
         // The only reference to the element is the array's, so the caller's share is zero and
         // this release is noted. Releasing the array afterwards must add no second problem.
         CFRelease(CFArrayGetValueAtIndex(a, 0));
         CFRelease(a);
       },
       "owns no reference"},
      {"element used after its array",
       [&] {
         CFArrayRef a = identities();
         auto id = static_cast<SecIdentityRef>(const_cast<void*>(CFArrayGetValueAtIndex(a, 0)));
         // Takes away the last reference to the identity, so `id` now names a released object. The
         // call below must fail and leave `c` null, which is why nothing is released after it.
         CFRelease(a);
         SecCertificateRef c = nullptr;
         SecIdentityCopyCertificate(id, &c);
       },
       "SecIdentityCopyCertificate: SecIdentity #0 (from SecItemCopyMatching) used after its last release"},
      {"element retained outlives its array",
       [&] {
         CFArrayRef a = identities();
         // The retain raises the count to 2; releasing the array leaves 1, so the identity is
         // still usable until the caller's own release at the end.
         auto id = static_cast<SecIdentityRef>(const_cast<void*>(CFRetain(CFArrayGetValueAtIndex(a, 0))));
         CFRelease(a);
         SecCertificateRef c = nullptr;
         EXPECT_EQ(SecIdentityCopyCertificate(id, &c), errSecSuccess);
         CFRelease(c);
         CFRelease(id);
       },
       ""},
      {"constant released", [] { CFRelease(kSecClass); }, "CFString \"class\" (from a framework constant) released by a caller that owns no reference"},
      {"constant retained and released", [] { CFRelease(CFRetain(kCFBooleanTrue)); }, ""},
      {"NULL released", [] { CFRelease(nullptr); }, "CFRelease: NULL object"},
      {"wrong type", [&] {
         CFDataRef d = data();
         CFStringGetLength(reinterpret_cast<CFStringRef>(d));
         // The data is still released after the wrong call, since a leak would be a second problem
         // and the check allows exactly one.
         CFRelease(d);
       }, "CFStringGetLength: wants a CFString, got CFData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset also empties the keychain, so the identity has to be added after it.
    Reset();
    AddIdentity({.certificateDER = {1, 2, 3}, .privateKey = ecKey()});
    c.run();
    // Read after the case has finished, so an object the caller still owns counts as leaked here.
    std::vector<std::string> problems = LedgerProblems();
    if (std::string(c.problem).empty()) {
      EXPECT_THAT(problems, IsEmpty());
    } else {
      // ElementsAre with one matcher demands exactly one problem, so a misuse that also caused
      // follow-up notes would fail.
      EXPECT_THAT(problems, ElementsAre(HasSubstr(c.problem)));
    }
  }
}

// Each case departs from the accepted query in one respect: order, number of entries, the value
// for kSecReturnRef, or the callbacks.
TEST_F(StandinTest, QueryMustBeTheIdentityQuery) {
  AddIdentity({.certificateDER = {1}, .privateKey = ecKey()});
  struct Case {
    const char* name;
    std::vector<const void*> keys, values;
    bool callbacks;
  };
  const Case cases[] = {
      {"other order", {kSecMatchLimit, kSecClass, kSecReturnRef}, {kSecMatchLimitAll, kSecClassIdentity, kCFBooleanTrue}, true},
      {"extra entry",
       {kSecClass, kSecMatchLimit, kSecReturnRef, kSecAttrTokenID},
       {kSecClassIdentity, kSecMatchLimitAll, kCFBooleanTrue, kSecClass},
       true},
      {"entry missing", {kSecClass, kSecMatchLimit}, {kSecClassIdentity, kSecMatchLimitAll}, true},
      {"text for true", {kSecClass, kSecMatchLimit, kSecReturnRef}, {kSecClassIdentity, kSecMatchLimitAll, kSecClass}, true},
      {"no callbacks", {kSecClass, kSecMatchLimit, kSecReturnRef}, {kSecClassIdentity, kSecMatchLimitAll, kCFBooleanTrue}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // With an identity present, a query that was wrongly accepted would return errSecSuccess, so
    // -50 can only come from the check of the query.
    AddIdentity({.certificateDER = {1}, .privateKey = ecKey()});
    // Copies, because CFDictionaryCreate takes pointers to non-const arrays and the case is const.
    auto keys = c.keys;
    auto values = c.values;
    CFDictionaryRef q = CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                                           static_cast<CFIndex>(keys.size()),
                                           c.callbacks ? &kCFTypeDictionaryKeyCallBacks : nullptr,
                                           c.callbacks ? &kCFTypeDictionaryValueCallBacks : nullptr);
    CFTypeRef result = nullptr;
    EXPECT_EQ(SecItemCopyMatching(q, &result), -50);
    EXPECT_EQ(result, nullptr);
    CFRelease(q);
    EXPECT_THAT(LedgerProblems(), ElementsAre(HasSubstr("not the identity query")));
  }
}

TEST_F(StandinTest, QueryAnswersIdentitiesInOrderOrTheForcedStatus) {
  CFTypeRef result = nullptr;
  EXPECT_EQ(query(&result), errSecItemNotFound);

  // Each certificate is a single byte holding its place, 1 to 3, so the loop below can tell the
  // order: index 0 must give byte 1 and index 2 byte 3.
  for (uint8_t i = 1; i <= 3; ++i) AddIdentity({.certificateDER = {i}, .privateKey = ecKey()});
  ASSERT_EQ(query(&result), errSecSuccess);
  auto array = static_cast<CFArrayRef>(result);
  ASSERT_EQ(CFArrayGetCount(array), 3);
  for (CFIndex i = 0; i < 3; ++i) {
    auto id = static_cast<SecIdentityRef>(const_cast<void*>(CFArrayGetValueAtIndex(array, i)));
    SecCertificateRef cert = nullptr;
    ASSERT_EQ(SecIdentityCopyCertificate(id, &cert), errSecSuccess);
    CFDataRef der = SecCertificateCopyData(cert);
    EXPECT_EQ(CFDataGetLength(der), 1);
    EXPECT_EQ(CFDataGetBytePtr(der)[0], i + 1);
    CFRelease(der);
    CFRelease(cert);
  }
  CFRelease(array);

  // Three identities are still present, so this also shows that the forced status wins over a
  // query that would otherwise succeed.
  ForceQueryStatus(-25291);
  // Cleared because it still points at the released array; the check below then proves that a
  // failing query writes nothing.
  result = nullptr;
  EXPECT_EQ(query(&result), -25291);
  EXPECT_EQ(result, nullptr);
  EXPECT_THAT(LedgerProblems(), IsEmpty());
}

// The first identity of the keychain, retained, with the array released.
SecIdentityRef firstIdentity() {
  CFTypeRef result = nullptr;
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_EQ(query(&result), errSecSuccess);
  auto array = static_cast<CFArrayRef>(result);
  // The retain must come before the array's release, which would otherwise take the last reference
  // to the identity. The caller has to release the result.
  auto id = static_cast<SecIdentityRef>(const_cast<void*>(CFRetain(CFArrayGetValueAtIndex(array, 0))));
  CFRelease(array);
  return id;
}

TEST_F(StandinTest, IdentityCallsFailAsForced) {
  AddIdentity({.certificateDER = {1}, .privateKey = ecKey(), .copyCertificateStatus = -25294,
               .copyPrivateKeyStatus = -25293});
  AddIdentity({.certificateDER = {}, .privateKey = ecKey()});
  SecIdentityRef id = firstIdentity();
  SecCertificateRef cert = nullptr;
  SecKeyRef key = nullptr;
  // Each call has its own forced status, and the two differ so that a mix-up would show. Both
  // output handles must stay null.
  EXPECT_EQ(SecIdentityCopyCertificate(id, &cert), -25294);
  EXPECT_EQ(SecIdentityCopyPrivateKey(id, &key), -25293);
  EXPECT_EQ(cert, nullptr);
  EXPECT_EQ(key, nullptr);
  CFRelease(id);

  // Replaces both earlier identities, so firstIdentity now finds the one without DER.
  SetIdentities({{.certificateDER = {}, .privateKey = ecKey()}});
  id = firstIdentity();
  ASSERT_EQ(SecIdentityCopyCertificate(id, &cert), errSecSuccess);
  EXPECT_EQ(SecCertificateCopyData(cert), nullptr);  // no DER given: no data
  CFRelease(cert);
  CFRelease(id);
  EXPECT_THAT(LedgerProblems(), IsEmpty());
}

TEST_F(StandinTest, TokenIdentifierKeepsItsType) {
  struct Case {
    const char* name;
    std::optional<AttributeValue> tokenID;
    bool withoutAttributes;
    bool present;
    bool string;
  };
  // Empty text is expected to be present and a string, which keeps it apart from an identity with
  // no token identifier at all.
  const Case cases[] = {
      {"none", std::nullopt, false, false, false},
      {"text", AttributeValue("com.example.token:1"), false, true, true},
      {"empty text", AttributeValue(""), false, true, true},
      {"number", AttributeValue(42LL), false, true, false},
      {"bytes", AttributeValue(Bytes{1, 2}), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddIdentity({.certificateDER = {1}, .privateKey = ecKey(), .tokenID = c.tokenID});
    SecIdentityRef id = firstIdentity();
    SecKeyRef key = nullptr;
    ASSERT_EQ(SecIdentityCopyPrivateKey(id, &key), errSecSuccess);
    CFDictionaryRef attributes = SecKeyCopyAttributes(key);
    ASSERT_NE(attributes, nullptr);
    // Looked up with a key of the caller's own: equal text, not the constant.
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, "tkid", kCFStringEncodingUTF8);
    const void* value = CFDictionaryGetValue(attributes, name);
    EXPECT_EQ(value != nullptr, c.present);
    if (value != nullptr) {
      // Only string or not is checked, so the number and the bytes cases expect the same answer.
      // `value` is borrowed from the dictionary and must be used before `attributes` is released.
      EXPECT_EQ(CFGetTypeID(value) == CFStringGetTypeID(), c.string);
    }
    CFRelease(name);
    CFRelease(attributes);
    CFRelease(key);
    CFRelease(id);
    EXPECT_THAT(LedgerProblems(), IsEmpty());
  }
  Reset();
  AddIdentity({.certificateDER = {1}, .privateKey = ecKey(), .withoutAttributes = true});
  SecIdentityRef id = firstIdentity();
  SecKeyRef key = nullptr;
  ASSERT_EQ(SecIdentityCopyPrivateKey(id, &key), errSecSuccess);
  EXPECT_EQ(SecKeyCopyAttributes(key), nullptr);
  CFRelease(key);
  CFRelease(id);
}

TEST_F(StandinTest, StringsRoundTripUTF8) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "Jos\xc3\xa9 \xf0\x9f\x94\x91", kCFStringEncodingUTF8);
  // Lengths count UTF-16 units: four for "José", one for the space and two for the emoji.
  EXPECT_EQ(CFStringGetLength(s), 7);  // the key emoji takes two UTF-16 units
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8);
  // In UTF-8 the text takes 10 bytes: 3 for "Jos", 2 for the accented letter, 1 for the space and
  // 4 for the emoji. With the NUL that makes 11, so a size of 9 must be refused, while the maximum
  // size plus one must be enough.
  std::string buffer(size + 1, '\0');
  EXPECT_FALSE(CFStringGetCString(s, buffer.data(), 9, kCFStringEncodingUTF8));  // no room for the NUL
  ASSERT_TRUE(CFStringGetCString(s, buffer.data(), size + 1, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer.c_str(), "Jos\xc3\xa9 \xf0\x9f\x94\x91");
  CFRelease(s);
  // The byte 0xff never occurs in valid UTF-8, so creation must fail, and without leaving a note
  // in the ledger.
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "\xff", kCFStringEncodingUTF8), nullptr);
  EXPECT_THAT(LedgerProblems(), IsEmpty());
}

// The outcome of one signing call, copied out of the CoreFoundation objects so that signWith can
// release them all before it returns. `error` tells whether an error object came at all, which a
// code of 0 alone could not.
struct Signed {
  std::optional<Bytes> signature;
  CFIndex code = 0;
  std::string domain;
  std::string description;
  bool error = false;
};

// Signs `input` with the first identity's key through the C interface.
Signed signWith(SecKeyAlgorithm algorithm, const Bytes& input) {
  SecIdentityRef id = firstIdentity();
  SecKeyRef key = nullptr;
  EXPECT_EQ(SecIdentityCopyPrivateKey(id, &key), errSecSuccess);
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, input.data(), static_cast<CFIndex>(input.size()));
  CFErrorRef error = nullptr;
  CFDataRef signature = SecKeyCreateSignature(key, algorithm, data, &error);
  Signed out;
  if (signature != nullptr) {
    // The bytes are copied while the signature object is alive; its pointer is no good after the
    // release.
    out.signature = Bytes(CFDataGetBytePtr(signature), CFDataGetBytePtr(signature) + CFDataGetLength(signature));
    CFRelease(signature);
  }
  if (error != nullptr) {
    out.error = true;
    out.code = CFErrorGetCode(error);
    // CFErrorGetDomain lends the string and CFErrorCopyDescription gives a reference, so only the
    // description is released below. The domain has to be read before the error goes.
    CFStringRef domain = CFErrorGetDomain(error);
    CFStringRef description = CFErrorCopyDescription(error);
    // Each buffer has room for the longest possible UTF-8 form plus the NUL. Assigning through
    // c_str() stops at the NUL and leaves the unused rest behind.
    for (auto [s, text] : {std::pair{domain, &out.domain}, std::pair{description, &out.description}}) {
      std::string buffer(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1, '\0');
      CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8);
      *text = buffer.c_str();
    }
    CFRelease(description);
    CFRelease(error);
  }
  CFRelease(data);
  CFRelease(key);
  CFRelease(id);
  return out;
}

bool supports(SecKeyAlgorithm algorithm) {
  SecIdentityRef id = firstIdentity();
  SecKeyRef key = nullptr;
  EXPECT_EQ(SecIdentityCopyPrivateKey(id, &key), errSecSuccess);
  bool supported = SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeSign, algorithm);
  CFRelease(key);
  CFRelease(id);
  return supported;
}

bool verifies(EVP_PKEY* key, const Bytes& signature, const Bytes& digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_verify_init(ctx.get());
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// Any 32 bytes will do, because signing and verifying work on the digest and nothing here hashes a
// message.
const Bytes kDigest(32, 0x5a);

// A prefix of 19 bytes followed by the 32 of kDigest, 51 in all. Signed in the raw RSA form, it
// must give the same signature as kDigest alone in the SHA-256 form.
Bytes digestInfo() {
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  info.insert(info.end(), kDigest.begin(), kDigest.end());
  return info;
}

TEST_F(StandinTest, KeysSupportTheAlgorithmsOfTheirType) {
  struct Case {
    const char* type;
    bool ecdsa, rsaRaw, rsaSHA256;
  };
  // The ED25519 row covers a key that is neither EC nor RSA, which must support none of the three.
  const Case cases[] = {{"EC", true, false, false}, {"RSA", false, true, true}, {"ED25519", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The type is compared as std::string because comparing two char pointers would compare
    // addresses. EC and RSA use the shared keys; only the third row makes a new one.
    SetIdentities({{.certificateDER = {1}, .privateKey = c.type == std::string("EC") ? ecKey()
                                                          : c.type == std::string("RSA") ? rsaKey() : newKey(c.type)}});
    EXPECT_EQ(supports(kSecKeyAlgorithmECDSASignatureDigestX962), c.ecdsa);
    EXPECT_EQ(supports(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw), c.rsaRaw);
    EXPECT_EQ(supports(kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256), c.rsaSHA256);
  }
  // The key type would allow the raw form, so the refusal comes from the `unsupported` list, and
  // the other RSA form must remain available.
  SetIdentities({{.certificateDER = {1}, .privateKey = rsaKey(), .unsupported = {Algorithm::kRSADigestPKCS1v15Raw}}});
  EXPECT_FALSE(supports(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw));
  EXPECT_TRUE(supports(kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256));
  EXPECT_THAT(LedgerProblems(), IsEmpty());
}

// ECDSA signatures normally use a fresh random number and differ from run to run, so that one is
// verified rather than compared. PKCS #1 v1.5 is deterministic, so the two RSA forms can be
// compared byte for byte.
TEST_F(StandinTest, SignaturesVerifyAndRSAFormsAgree) {
  AddIdentity({.certificateDER = {1}, .privateKey = ecKey()});
  Signed ec = signWith(kSecKeyAlgorithmECDSASignatureDigestX962, kDigest);
  ASSERT_TRUE(ec.signature);
  EXPECT_EQ((*ec.signature)[0], 0x30);  // a DER SEQUENCE of r and s
  EXPECT_TRUE(verifies(ecKey().get(), *ec.signature, kDigest));

  SetIdentities({{.certificateDER = {1}, .privateKey = rsaKey()}});
  Signed raw = signWith(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, digestInfo());
  Signed sha = signWith(kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, kDigest);
  ASSERT_TRUE(raw.signature);
  ASSERT_TRUE(sha.signature);
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(raw.signature->size(), 256u);
  EXPECT_EQ(*raw.signature, *sha.signature);
  // One check covers both forms, since the line above has shown them equal.
  EXPECT_TRUE(verifies(rsaKey().get(), *raw.signature, kDigest));

  // The keychain now holds the RSA key, so asking it for ECDSA must give error -50 rather than a
  // signature.
  Signed wrong = signWith(kSecKeyAlgorithmECDSASignatureDigestX962, kDigest);
  EXPECT_FALSE(wrong.signature);
  EXPECT_EQ(wrong.code, -50);
  EXPECT_THAT(LedgerProblems(), IsEmpty());
}

TEST_F(StandinTest, SignatureFailuresAreForcedPerAlgorithm) {
  // The raw form fails with an error object that has no description given, the SHA-256 form with
  // no error object at all. The key itself could sign both, so the failures come from this table.
  AddIdentity({.certificateDER = {1},
               .privateKey = rsaKey(),
               .failures = {{Algorithm::kRSADigestPKCS1v15Raw, {.domain = "CryptoTokenKit", .code = -4}},
                            {Algorithm::kRSADigestPKCS1v15SHA256, {.withError = false}}}});
  Signed raw = signWith(kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, digestInfo());
  EXPECT_FALSE(raw.signature);
  EXPECT_EQ(raw.code, -4);
  EXPECT_EQ(raw.domain, "CryptoTokenKit");
  EXPECT_EQ(raw.description, "The operation couldn't be completed. (CryptoTokenKit error -4.)");
  Signed sha = signWith(kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, kDigest);
  EXPECT_FALSE(sha.signature);
  EXPECT_FALSE(sha.error);

  std::vector<std::string> made;
  for (const Call& call : Calls()) {
    // Only the signing calls are kept; the log also holds the queries and private key copies made
    // by signWith. The algorithm can be dereferenced because both calls passed a known one.
    if (call.function == "SecKeyCreateSignature") made.push_back(AlgorithmName(*call.algorithm) + "/" + std::to_string(call.input.size()));
  }
  // Failed attempts are recorded with their input size: 51 bytes for the 19-byte prefix plus
  // digest, then 32 for the bare digest.
  EXPECT_THAT(made, ElementsAre("algid:sign:RSA:digest-PKCS1v15/51", "algid:sign:RSA:digest-PKCS1v15:SHA256/32"));
  EXPECT_THAT(LedgerProblems(), IsEmpty());
}

}  // namespace
}  // namespace corvelle::darwin_standin
