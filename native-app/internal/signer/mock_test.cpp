/*
 * Exercises the in-memory signer through NewMemorySigner, List and Sign, and addCalendarYear by
 * itself. The listed certificate is parsed again from its DER with OpenSSL, so its fields are
 * judged from the encoded bytes. Signatures are checked with the public key of the listed leaf,
 * which ties what List shows to the key Sign uses. Each signer test makes its own signers, so no
 * key or record passes between tests.
 */
#include "signer/mock.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "signer/certinfo.h"
#include "signer/internal.h"

namespace corvelle::signer {
namespace {

using namespace std::chrono;
using ::testing::IsEmpty;

// d2i_X509 moves the pointer it is given, hence the local one; the result is null when the bytes
// do not parse.
x509::X509Ptr reparse(const x509::Bytes& der) {
  const unsigned char* p = der.data();
  return x509::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Gives the first matching entry's bytes as stored, without conversion between ASN.1 string types;
// "<absent>" keeps a missing entry apart from an empty one.
std::string nameEntry(const X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "<absent>";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

sys_seconds asTime(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  // Certificate times are UTC, which timegm assumes; mktime would shift them by the local zone.
  return sys_seconds{seconds{timegm(&tm)}};
}

// The extension's critical flag and the DER of its value.
std::pair<bool, x509::Bytes> extension(const X509* cert, int nid) {
  const int i = X509_get_ext_by_NID(cert, nid, -1);
  if (i < 0) return {false, {}};
  X509_EXTENSION* ext = X509_get_ext(cert, i);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  const unsigned char* p = ASN1_STRING_get0_data(data);
  return {X509_EXTENSION_get_critical(ext) == 1,
          x509::Bytes(p, p + ASN1_STRING_length(data))};
}

// EVP_PKEY_verify takes the digest as it is and hashes nothing. Its errors can be negative, so the
// result is compared with 1 rather than used as a truth value.
bool verifies(EVP_PKEY* key, const x509::Bytes& signature, const x509::Bytes& digest) {
  x509::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

TEST(MemorySignerTest, TestCertificateAsTabled) {
  // Certificate times hold whole seconds, so the bracket is rounded outwards: a signer made
  // between 10:00:00.4 and 10:00:00.6 gets before = 10:00:00 and after = 10:00:01.
  const sys_seconds before = floor<seconds>(system_clock::now());
  auto signer = NewMemorySigner("Corvelle Test Signer");
  const sys_seconds after = ceil<seconds>(system_clock::now());
  ASSERT_TRUE(signer) << signer.error().text();

  auto listed = (*signer)->List(context::Context::Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const Certificate& record = (*listed)[0];
  EXPECT_EQ(record.ID, "memory-test-cert");
  EXPECT_EQ(record.Kind, "A1");
  EXPECT_EQ(record.KeyProvider, "");
  EXPECT_THAT(record.Chain, IsEmpty());
  ASSERT_TRUE(record.Leaf);
  EXPECT_TRUE(IsSigningCertificate(*record.Leaf));

  const x509::X509Ptr cert = reparse(record.Leaf->Der());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  x509::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(nameEntry(subject, NID_commonName), "Corvelle Test Signer");
  EXPECT_EQ(nameEntry(subject, NID_organizationName),
            "Corvelle (certificado de teste - NAO USAR EM PRODUCAO)");
  EXPECT_EQ(record.Leaf->RawIssuer(), record.Leaf->RawSubject());

  const sys_seconds notBefore = asTime(X509_get0_notBefore(cert.get()));
  const sys_seconds notAfter = asTime(X509_get0_notAfter(cert.get()));
  // notBefore lies one hour behind the moment of making: for a bracket of 10:00:00 to 10:00:01 it
  // falls between 09:00:00 and 09:00:01. The year to notAfter runs from that moment, not from
  // notBefore.
  EXPECT_GE(notBefore, before - 1h);
  EXPECT_LE(notBefore, after - 1h);
  EXPECT_GE(notAfter, addCalendarYear(before));
  EXPECT_LE(notAfter, addCalendarYear(after));

  EVP_PKEY* publicKey = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(publicKey);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(publicKey, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  // Verifying with the certificate's own key shows it is self-signed; equal issuer and subject
  // alone would not.
  EXPECT_EQ(X509_verify(cert.get(), publicKey), 1);

  // Exactly these three extensions, byte for byte: no key identifiers, and
  // basic constraints as an empty SEQUENCE because cA false is the default.
  EXPECT_EQ(X509_get_ext_count(cert.get()), 3);
  // Each pair joins the critical flag and the value, so the right bytes under the wrong flag fail
  // too.
  EXPECT_EQ(extension(cert.get(), NID_key_usage),
            std::pair(true, x509::Bytes{0x03, 0x02, 0x06, 0xc0}));
  EXPECT_EQ(extension(cert.get(), NID_ext_key_usage),
            std::pair(false, x509::Bytes{0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05,
                                         0x07, 0x03, 0x04}));
  EXPECT_EQ(extension(cert.get(), NID_basic_constraints), std::pair(true, x509::Bytes{0x30, 0x00}));
}

TEST(MemorySignerTest, Sign) {
  auto signer = NewMemorySigner("Signer");
  ASSERT_TRUE(signer) << signer.error().text();
  const auto leaf = (*(*signer)->List(context::Context::Background()))[0].Leaf;

  const char* const hashLength = "ecdsa: hash length does not match hash function";
  // A case with wantErr is compared by error value, one with wantText by message, and one with
  // neither must give a signature that verifies. IDs have to match exactly: other capitals, a
  // trailing blank or the same certificate's fingerprint ID are not found. The digest must have
  // its hash's length, 32 bytes for SHA-256 and 48 for SHA-384; a P-256 key can sign the longer
  // one because ECDSA uses its leftmost 256 bits.
  const struct {
    std::string certID;
    std::size_t digestSize;
    HashFunction hash;
    Error wantErr;
    const char* wantText;
  } cases[] = {
      {"memory-test-cert", 32, HashFunction::kSHA256, {}, nullptr},
      {"memory-test-cert", 48, HashFunction::kSHA384, {}, nullptr},
      {"Memory-Test-Cert", 32, HashFunction::kSHA256, ErrCertificateNotFound, nullptr},
      {"memory-test-cert ", 32, HashFunction::kSHA256, ErrCertificateNotFound, nullptr},
      {FingerprintID(*leaf), 32, HashFunction::kSHA256, ErrCertificateNotFound, nullptr},
      {"", 32, HashFunction::kSHA256, ErrCertificateNotFound, nullptr},
      {"memory-test-cert", 20, HashFunction::kSHA256, {}, hashLength},
      {"memory-test-cert", 48, HashFunction::kSHA256, {}, hashLength},
      {"memory-test-cert", 0, HashFunction::kSHA256, {}, hashLength},
      {"memory-test-cert", 32, HashFunction::kSHA512, {}, hashLength},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.certID + " / " + std::to_string(tc.digestSize));
    const x509::Bytes digest(tc.digestSize, 0x5a);
    const auto got = (*signer)->Sign(context::Context::Background(), tc.certID, digest, tc.hash);
    if (tc.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), tc.wantErr) << got.error().text();
    } else if (tc.wantText) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), tc.wantText);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      const unsigned char* p = got->data();
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(got->size()));
      // d2i_ECDSA_SIG leaves p just after what it read, so p at the end shows that nothing follows
      // the signature.
      EXPECT_TRUE(sig && p == got->data() + got->size()) << "not one DER ECDSA-Sig-Value";
      ECDSA_SIG_free(sig);
      EXPECT_TRUE(verifies(leaf->PublicKey(), *got, digest));
      // Fresh randomness every time.
      EXPECT_NE(*(*signer)->Sign(context::Context::Background(), tc.certID, digest, tc.hash), *got);
    }
  }
}

// Changes to one listing must not reach the signer: the next List shows the first values, and Sign
// still knows the ID that the caller overwrote.
TEST(MemorySignerTest, ListedRecordsAreTheCallersOwn) {
  auto signer = NewMemorySigner("Signer");
  ASSERT_TRUE(signer);
  auto first = (*signer)->List(context::Context::Background());
  (*first)[0].ID = "changed";
  (*first)[0].Kind = "A3";
  (*first)[0].Chain.push_back((*first)[0].Leaf);

  auto second = (*signer)->List(context::Context::Background());
  EXPECT_EQ((*second)[0].ID, "memory-test-cert");
  EXPECT_EQ((*second)[0].Kind, "A1");
  EXPECT_THAT((*second)[0].Chain, IsEmpty());
  EXPECT_TRUE((*signer)->Sign(context::Context::Background(), "memory-test-cert",
                              x509::Bytes(32), HashFunction::kSHA256));
}

TEST(MemorySignerTest, EverySignerIsNew) {
  auto a = NewMemorySigner("Same");
  auto b = NewMemorySigner("Same");
  ASSERT_TRUE(a && b);
  const auto leafA = (*(*a)->List(context::Context::Background()))[0].Leaf;
  const auto leafB = (*(*b)->List(context::Context::Background()))[0].Leaf;
  EXPECT_NE(EVP_PKEY_eq(leafA->PublicKey(), leafB->PublicKey()), 1);
  EXPECT_NE(leafA->Der(), leafB->Der());
  // The DER would differ through the key alone, so the serial numbers are compared by themselves.
  const x509::X509Ptr certA = reparse(leafA->Der()), certB = reparse(leafB->Der());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(certA.get()),
                             X509_get0_serialNumber(certB.get())),
            0);
}

// The common name must come back byte for byte: empty, with characters special in a written-out
// distinguished name, longer than the 64 characters X.520 allows, and beyond ASCII.
TEST(MemorySignerTest, AnyNameIsAccepted) {
  const std::string names[] = {"", "Silva, Ana \"A\" <x>", std::string(200, 'n'), "Ação 🙂"};
  for (const std::string& name : names) {
    auto signer = NewMemorySigner(name);
    ASSERT_TRUE(signer) << signer.error().text();
    EXPECT_EQ((*(*signer)->List(context::Context::Background()))[0].Leaf->SubjectCommonName(), name);
  }
}

// A year is a calendar step, not 365 days: 31 December 2027 plus 365 days would be 30 December
// 2028, as 2028 has a 29 February. From 29 February 2024 the result is 1 March 2025, with the time
// of day kept.
TEST(AddCalendarYearTest, SameDayAndTimeNextYear) {
  const struct {
    sys_seconds from, want;
  } cases[] = {
      {sys_days{2024y / March / 1} + 10h, sys_days{2025y / March / 1} + 10h},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s,
       sys_days{2025y / March / 1} + 23h + 59min + 59s},
      {sys_days{2023y / February / 28}, sys_days{2024y / February / 28}},
      {sys_days{2027y / December / 31} + 12h, sys_days{2028y / December / 31} + 12h},
  };
  for (const auto& tc : cases) EXPECT_EQ(addCalendarYear(tc.from), tc.want);
}

}  // namespace
}  // namespace corvelle::signer
