// The signer over real modules: SoftHSM registered with p11-kit, NSS's
// software token over a database made by the test, and SoftHSM again
// behind a wrapper that plays the token faults SoftHSM cannot.
#include "signer/pkcs11_signer.h"

#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "pkcs11/session.h"
#include "pkcs11/testtokens.h"
#include "pkcs11/token.h"
#include "signer/certinfo.h"
#include "signer/context.h"
#include "x509/openssl.h"

namespace corvelle::signer {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using x509::testcerts::Issued;
using x509::testcerts::Template;

// Setup and checks share these values. faultyLogin passes kPIN with a length of 4 when it plays a
// PIN pad, so a PIN of another length needs that number changed too.
constexpr const char* kToken = "Token A3";
constexpr const char* kPIN = "1234";
constexpr const char* kOrigin = "https://docs.example.com";

// Issues a certificate with its key for one test subject. A null key is left to Issue, and the
// tests that pass none use the result as an EC identity. Tests look certificates up by common
// name, so names within one fixture have to differ.
Issued identity(const std::string& name, x509::testcerts::Key key = nullptr, std::string extKeyUsage = "",
                std::string basicConstraints = "") {
  Template t;
  t.subject = {{"CN", name}};
  // Basic constraints turn the certificate into a CA: with "critical,CA:TRUE" it may sign
  // certificates but has no digitalSignature or nonRepudiation, and the listing is expected to
  // leave it out as not for signing.
  t.keyUsage = basicConstraints.empty() ? "critical,digitalSignature,nonRepudiation" : "critical,keyCertSign";
  t.extKeyUsage = std::move(extKeyUsage);
  t.basicConstraints = std::move(basicConstraints);
  t.key = std::move(key);
  return x509::testcerts::Issue(t);
}

// Answers PIN prompts from a script and records what each prompt showed.
struct PINPrompts {
  std::vector<std::optional<std::string>> answers;  // std::nullopt: the user cancels
  std::vector<confirm::PINRequest> asked;

  // The function holds a pointer to this object, so the object must outlive the signer that gets
  // it. Tests may assign a new script to the same object between signatures, and the function then
  // follows the new one.
  PINFunc func() {
    return [this](const RequestContext&,
                  const confirm::PINRequest& request) -> Result<std::optional<confirm::PIN>> {
      // Recorded before the answer is chosen, so a prompt that fails or is cancelled still counts
      // in asked and its warning can be checked.
      asked.push_back(request);
      // A prompt beyond the script is an error instead of a read past the end. With no answers,
      // the first prompt makes asked 1 against 0 and fails, which is how the "prompt fails" case
      // works.
      if (asked.size() > answers.size()) return Fail(NewError("prompt failed"));
      const std::optional<std::string>& answer = answers[asked.size() - 1];
      // Cancelling is a successful result that holds no PIN. The signer turns it into
      // ErrUserCancelled, while the error above comes back wrapped as a failed prompt.
      if (!answer) return std::optional<confirm::PIN>();
      return std::optional<confirm::PIN>(confirm::PIN(*answer));
    };
  }
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    for (const confirm::PINRequest& r : asked) out.push_back(r.TokenLabel);
    return out;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const confirm::PINRequest& r : asked) out.push_back(r.Warning);
    return out;
  }
};

// The signer checks a digest's length and not where it came from, so 32 equal bytes will do. A
// different character per document gives a different digest, and a signature made for one document
// does not verify for another.
x509::Bytes digestOf(char c) { return x509::Bytes(32, static_cast<std::uint8_t>(c)); }

// RSASSA-PKCS1-v1_5 over the SHA-256 DigestInfo, or a DER ECDSA-Sig-Value.
bool verifies(const x509::Certificate& leaf, const x509::Bytes& signature, const x509::Bytes& digest) {
  x509::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, leaf.PublicKey(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // The input is a digest, not a message. For RSA, OpenSSL must be told the padding and the hash
  // so that it expects the DigestInfo around the 32 bytes; ECDSA takes the digest as it is and
  // needs neither.
  if (leaf.PublicKeyAlgorithm() == x509::KeyAlgorithm::kRSA &&
      (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
       EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)) {
    return false;
  }
  // OpenSSL answers 1 for a good signature, 0 for a bad one and a negative number for an error, so
  // comparing with 1 counts errors as not verified.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// Each call opens a new request scope, and a login is kept per scope. Signing twice with request()
// therefore asks for the PIN twice; a test that wants one login for several signatures keeps the
// returned context.
RequestContext request() { return WithRequestScope(WithOrigin(RequestContext::Background(), kOrigin)); }

// A SoftHSM token with RSA, EC and always-authenticate identities beside
// certificates that must not be offered, and an NSS database with one
// identity, the SoftHSM module registered a second time and a module that
// cannot load.
class PKCS11SignerTest : public ::testing::Test {
 protected:
  // Tokens, databases and module registrations come first and the library is loaded last, because
  // loading looks at what the fixture's home holds at that moment.
  void SetUp() override {
    tokens.InitToken(kToken, kPIN);
    tokens.ImportIdentity(kToken, kPIN, rsa, "01");
    tokens.ImportIdentity(kToken, kPIN, ec, "02");
    // This key wants its own login for each signature, on top of the token's login. The PIN prompt
    // and PIN pad tests use it to see both kinds.
    tokens.ImportIdentity(kToken, kPIN, always, "03", {.alwaysAuthenticate = true});
    tokens.ImportIdentity(kToken, kPIN, ca, "04");
    tokens.ImportIdentity(kToken, kPIN, tls, "05");
    // Written without a key and without a CKA_ID. While the token hides its private keys, a CKA_ID
    // is what would make a certificate a possible match, so this one has nothing to speak for it.
    tokens.WriteCertificate(kToken, kPIN, *noID.cert, "");
    tokens.CreateNSSDatabase();
    tokens.ImportNSSIdentity(nss);
    // The database has no password, so its keys are in view without a login and the lack of one
    // for this certificate can be seen at once.
    tokens.AddNSSCertificate(*keyless.cert, "keyless");
    // The same module file under a second name. The tests expect one SoftHSM source and each
    // identity once, so a second load would show up as a failure.
    tokens.RegisterModule("SoftHSM again", pkcs11::testtokens::kSoftHSMModule);
    // No file exists at this path. The load error must appear in the key store report without
    // keeping the other modules from being used.
    tokens.ListModule("Quebrado", tokens.home() + "/missing.so");
    lib.emplace(pkcs11::Library::Load(tokens.home()));
  }

  // Builds a new signer with an empty listing memory, so two calls share nothing they read from
  // the tokens. Tests about what is remembered between listings keep one signer instead.
  PKCS11Signer signer() {
    return PKCS11Signer([this]() -> const pkcs11::Library& { return *lib; }, prompts.func());
  }

  // Signs the 32 repeated bytes of `digest`; a check of the result has to use digestOf with the
  // same character. The caller's context decides whether an earlier login is reused.
  Result<x509::Bytes> sign(const RequestContext& ctx, const Issued& id, char digest = 'd') {
    return signer().Sign(ctx, FingerprintID(*id.cert), digestOf(digest), HashFunction::kSHA256);
  }

  // The reference points into lib and is good for as long as lib holds this library. A missing
  // module throws, which fails the test before a function table is taken from it.
  const pkcs11::Module& softhsm() const {
    for (const pkcs11::Module& m : lib->Modules()) {
      if (m.name == "softhsm2") return m;
    }
    throw std::runtime_error("softhsm2 not loaded");
  }

  // GoogleTest builds a new fixture object for each test, so these certificates are issued anew
  // each time and no test depends on what another left on a token.
  Issued rsa = identity("RSA no token", x509::testcerts::NewRSAKey());
  Issued ec = identity("EC no token");
  Issued always = identity("Sempre autentica");
  Issued ca = identity("Autoridade", nullptr, "", "critical,CA:TRUE");
  Issued tls = identity("servidor.example.com", nullptr, "serverAuth");
  Issued noID = identity("Sem CKA_ID");
  Issued nss = identity("Importado no navegador");
  Issued keyless = identity("Sem chave");

  // Members are destroyed in reverse order: the library goes before the fixture whose home it was
  // loaded from. Keep tokens declared ahead of lib.
  pkcs11::testtokens::Fixture tokens;
  std::optional<pkcs11::Library> lib;
  PINPrompts prompts;
};

TEST_F(PKCS11SignerTest, ListsTokenAndDatabaseIdentitiesWithoutAsking) {
  auto listed = signer().List(RequestContext::Background());
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> got;
  for (const Certificate& c : *listed) {
    EXPECT_EQ(c.ID, FingerprintID(*c.Leaf));
    // The two kinds differ in what names their key: an A3 identity carries a PKCS#11 URI of its
    // token, an A1 identity from the NSS database has an empty provider. The serial is matched by
    // pattern because it is not fixed by the test.
    if (c.Kind == "A3") {
      EXPECT_THAT(
          c.KeyProvider,
          ::testing::MatchesRegex("pkcs11:model=SoftHSM%20v2;manufacturer=SoftHSM%20project;serial=[0-9a-f]+;"
                                  "token=Token%20A3"));
    } else {
      EXPECT_EQ(c.KeyProvider, "");
    }
    got.push_back(c.Leaf->SubjectCommonName() + " " + c.Kind);
  }
  // Not the CA, the TLS server, the certificate without CKA_ID or the one
  // without a key, nor any CA of the system's trust module; the token
  // registered twice shows its identities once.
  ASSERT_EQ(got.size(), 4u);
  // Modules are listed in a fixed order but the objects within a token are not, so the three
  // SoftHSM identities are compared as a set while the NSS one must come fourth.
  EXPECT_THAT(std::vector(got.begin(), got.begin() + 3),
              UnorderedElementsAre("RSA no token A3", "EC no token A3", "Sempre autentica A3"));
  EXPECT_EQ(got[3], "Importado no navegador A1");
  EXPECT_TRUE(prompts.asked.empty());
}

TEST_F(PKCS11SignerTest, ExamineNamesWhyEachCertificateIsLeftOut) {
  const KeyStoreReport report = ExamineTokens(*lib);
  // Keyed by name, so a second copy of a certificate would overwrite the first. That loses nothing
  // here, since each subject is stored on one token. Comparing the whole map also fails on a
  // certificate that no test put there.
  std::map<std::string, Omission> omitted;  // by subject common name
  std::vector<std::string> listed;
  for (const FoundCertificate& found : report.Certificates) {
    ASSERT_TRUE(found.Cert.Leaf) << found.Err.text();
    omitted[found.Cert.Leaf->SubjectCommonName()] = found.Omitted;
    if (found.Omitted == Omission::kNone) listed.push_back(found.Cert.ID);
  }
  EXPECT_EQ(omitted, (std::map<std::string, Omission>{
                         {"RSA no token", Omission::kNone},
                         {"EC no token", Omission::kNone},
                         {"Sempre autentica", Omission::kNone},
                         {"Autoridade", Omission::kNotForSigning},
                         {"servidor.example.com", Omission::kNotForSigning},
                         {"Sem CKA_ID", Omission::kNoPrivateKey},
                         {"Importado no navegador", Omission::kNone},
                         {"Sem chave", Omission::kNoPrivateKey},
                     }));
  // Exactly what the certificate list offers, in its order.
  auto list = signer().List(RequestContext::Background());
  ASSERT_TRUE(list);
  std::vector<std::string> listIDs;
  for (const Certificate& c : *list) listIDs.push_back(c.ID);
  // Compared as sequences. The report first marks each usable certificate as a duplicate and then
  // clears the mark on the offered copies, while List returns the offered copies directly; both
  // routes must give the same IDs in the same order.
  EXPECT_EQ(listed, listIDs);

  std::vector<std::string> sources;
  for (const KeySource& source : report.Sources) {
    // A source that failed has its reason here in place of a name. ExamineTokens adds the
    // library's load errors after the modules that loaded, which is why the broken module is
    // expected last.
    sources.push_back(source.Err ? source.Err.text() : source.Name);
  }
  EXPECT_THAT(sources, ElementsAre("opensc-pkcs11", "softhsm2", "NSS software token",
                                   ::testing::StartsWith("pkcs11: module Quebrado (" + tokens.home() +
                                                         "/missing.so): ")));
  std::vector<std::string> present;
  for (const TokenPresent& token : report.Tokens) {
    EXPECT_FALSE(token.Err) << token.Err.text();
    if (token.Initialized) present.push_back(token.Source + ": " + token.Label);
  }
  // A superset check, since a module may show further tokens of its own; what matters is that
  // these two are present, initialised and without an error.
  EXPECT_THAT(present, ::testing::IsSupersetOf({"softhsm2: Token A3", "NSS software token: NSS Certificate DB"}));
  EXPECT_TRUE(prompts.asked.empty());
}

TEST_F(PKCS11SignerTest, SignaturesVerifyWithTheCertificatesKey) {
  // The prompt counts follow from where the key lives: a SoftHSM key is behind the token's PIN,
  // and the NSS database has no password, so its key is used without asking.
  const struct {
    const Issued* id;
    std::size_t prompts;
  } cases[] = {{&rsa, 1}, {&ec, 1}, {&nss, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id->cert->SubjectCommonName());
    // Each case starts with an empty record. The PIN stays unused in the NSS case, where the count
    // of 0 prompts is what the test checks.
    prompts = {.answers = {kPIN}, .asked = {}};
    auto signature = sign(request(), *c.id);
    ASSERT_TRUE(signature) << signature.error().text();
    EXPECT_TRUE(verifies(*c.id->cert, *signature, digestOf('d')));
    // An assertion that stops the test, because the checks below read the first prompt and would
    // run past the end of an empty list.
    ASSERT_EQ(prompts.asked.size(), c.prompts);
    if (c.prompts > 0) {
      EXPECT_EQ(prompts.asked[0].TokenLabel, kToken);
      EXPECT_EQ(prompts.asked[0].CertificateLabel, c.id->cert->SubjectCommonName());
      EXPECT_EQ(prompts.asked[0].Origin, kOrigin);
      EXPECT_EQ(prompts.asked[0].Warning, "");
    }
  }
}

TEST_F(PKCS11SignerTest, OnlyListedIdentitiesSign) {
  // These certificates are on the tokens and have valid fingerprints, yet signing answers for them
  // just as it does for an unknown ID. They are refused while candidates are chosen, before any
  // login, so no PIN is spent on them.
  for (const Issued* id : {&ca, &tls, &noID, &keyless}) {
    auto got = sign(request(), *id);
    ASSERT_FALSE(got) << id->cert->SubjectCommonName();
    EXPECT_EQ(got.error(), ErrCertificateNotFound) << got.error().text();
  }
  auto unknown = signer().Sign(request(), "no-such-id", digestOf('d'), HashFunction::kSHA256);
  EXPECT_EQ(unknown.error(), ErrCertificateNotFound);
  EXPECT_TRUE(prompts.asked.empty());
}

TEST_F(PKCS11SignerTest, RefusesOtherDigestsBeforeTouchingTokens) {
  // The 48 bytes are the right size for SHA-384, so the refusal comes from the hash function and
  // not from the length, which Sign checks second.
  auto sha384 = signer().Sign(request(), FingerprintID(*rsa.cert), x509::Bytes(48), HashFunction::kSHA384);
  EXPECT_EQ(sha384.error().text(),
            "signer: unsupported hash algorithm SHA-384 (only SHA-256 implemented for PKCS#11 tokens)");
  auto shortDigest =
      signer().Sign(request(), FingerprintID(*rsa.cert), x509::Bytes(31), HashFunction::kSHA256);
  EXPECT_EQ(shortDigest.error().text(), "signer: SHA-256 digest must be 32 bytes, got 31");
  // Hash and length are good here, so Sign gets as far as its context check. That check comes
  // before the library is asked for tokens, and its error gets the "signer: pkcs11" prefix.
  auto [ctx, cancel] = context::WithCancel(request());
  cancel();
  EXPECT_EQ(sign(ctx, rsa).error().text(), "signer: pkcs11: context canceled");
  EXPECT_TRUE(prompts.asked.empty());
}

TEST_F(PKCS11SignerTest, PINOutcomes) {
  const struct {
    const char* name;
    std::vector<std::optional<std::string>> answers;
    const char* wantErr;  // null: signs
    std::vector<std::string> warnings;
  } cases[] = {
      {"right first", {kPIN}, nullptr, {""}},
      // SoftHSM counts wrong PINs and says when few attempts are left, until
      // the next right one.
      {"wrong then right", {"0000", kPIN}, nullptr, {"", "PIN incorreto; poucas tentativas restantes"}},
      {"cancelled", {std::nullopt}, "signer: user cancelled the operation", {""}},
      {"prompt fails", {}, "signer: pkcs11: ask for PIN: prompt failed", {""}},
      {"wrong three times",
       {"1", "2", "3"},
       "signer: pkcs11: PIN incorreto 3 vezes",
       {"", "PIN incorreto; poucas tentativas restantes", "PIN incorreto; poucas tentativas restantes"}},
  };
  // The case with three wrong PINs has to stay last: it leaves the token warning of few attempts,
  // and a case after it would see that warning on its first prompt instead of an empty one. Its
  // three answers give three prompts; the fourth turn of the login loop stops before asking.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompts = {.answers = c.answers, .asked = {}};
    // Kept in a variable because the cancelled case signs again below in the same request.
    const RequestContext ctx = request();
    auto got = sign(ctx, rsa);
    EXPECT_EQ(prompts.warnings(), c.warnings);
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.wantErr);
    if (std::string_view(c.wantErr) == "signer: user cancelled the operation") {
      EXPECT_EQ(got.error(), ErrUserCancelled);
      // The rest of the request gives up with it instead of asking again.
      EXPECT_EQ(sign(ctx, ec).error(), ErrUserCancelled);
      // Still one prompt after two signatures. The login remembers the refusal and returns it at
      // once, even though the second signature is for another key on the token.
      EXPECT_EQ(prompts.asked.size(), 1u);
    }
  }
}

// The host signs a batch item by item under one request scope: the token's
// PIN once, then the key's own PIN for every item, typed for it.
TEST_F(PKCS11SignerTest, AlwaysAuthenticateKeyAsksForEverySignature) {
  const std::string incorrect = "PIN incorreto; poucas tentativas restantes";
  const char* tooMany = "signer: pkcs11: PIN incorreto 3 vezes";
  // Prompts are counted as one token login plus one per attempt at a signature. Three documents
  // typed right make 1 + 3 = 4; one wrong PIN on the second makes 5. A cancelled second document
  // gives 3, because the third document fails without a prompt.
  const struct {
    const char* name;
    std::vector<std::optional<std::string>> answers;  // the token's login first
    std::vector<std::string> warnings;
    std::vector<const char*> wantErr;  // per document; null: signs
  } cases[] = {
      {"typed each time", {kPIN, kPIN, kPIN, kPIN}, {"", "", "", ""}, {nullptr, nullptr, nullptr}},
      {"a wrong one is an attempt",
       {kPIN, kPIN, "0000", kPIN, kPIN},
       {"", "", "", incorrect, ""},
       {nullptr, nullptr, nullptr}},
      {"cancelled ends the batch",
       {kPIN, kPIN, std::nullopt},
       {"", "", ""},
       {nullptr, "signer: user cancelled the operation", "signer: user cancelled the operation"}},
      // Last: SoftHSM counts wrong signature PINs against the token's PIN and
      // warns of it until the next right login.
      {"three wrong end the batch",
       {kPIN, "1", "2", "3"},
       {"", "", incorrect, incorrect},
       {tooMany, tooMany, tooMany}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompts = {.answers = c.answers, .asked = {}};
    {
      // Declared in a block of its own: when the context goes, the request's login goes with it
      // and logs the token out. Without that, the next case would find a login still open and its
      // first prompt would not be the token's.
      const RequestContext batch = WithSkipConfirm(request());
      const std::string docs[] = {"a.pdf", "b.pdf", "c.pdf"};
      for (int i = 0; i < 3; ++i) {
        // The contexts made from batch differ in their document hint but share its request scope,
        // so one token login serves all three. The digest is built from the name's first letter,
        // which ties each signature to its document.
        auto signature = sign(WithDocumentHint(batch, docs[i]), always, docs[i][0]);
        if (c.wantErr[i] == nullptr) {
          ASSERT_TRUE(signature) << signature.error().text();
          EXPECT_TRUE(verifies(*always.cert, *signature, digestOf(docs[i][0])));
        } else {
          ASSERT_FALSE(signature) << docs[i];
          EXPECT_EQ(signature.error().text(), c.wantErr[i]) << docs[i];
        }
      }
    }
    EXPECT_EQ(prompts.warnings(), c.warnings);
    ASSERT_FALSE(prompts.asked.empty());
    // The first prompt opens the token and is not for one signature, so it names no document
    // although the context carries a hint.
    EXPECT_FALSE(prompts.asked[0].ForSignature);
    EXPECT_EQ(prompts.asked[0].DocumentHint, "");
    // Every later prompt is the key's, for the document being signed: the
    // first signature's until it is typed right, then the next one's.
    std::vector<std::string> docs;
    for (std::size_t i = 1; i < prompts.asked.size(); ++i) {
      EXPECT_TRUE(prompts.asked[i].ForSignature);
      EXPECT_EQ(prompts.asked[i].TokenLabel, kToken);
      docs.push_back(prompts.asked[i].DocumentHint);
    }
    // Checked for the case where a document repeats: of five prompts the first is the token's
    // login, and the other four are a, b refused, b accepted and c.
    if (std::string_view(c.name) == "a wrong one is an attempt") {
      EXPECT_EQ(docs, (std::vector<std::string>{"a.pdf", "b.pdf", "b.pdf", "c.pdf"}));
    }
  }
  // The request is over: the token is logged out and the next one asks.
  auto tokens = pkcs11::Tokens(softhsm());
  ASSERT_TRUE(tokens);
  for (const pkcs11::Token& token : *tokens) {
    if (pkcs11::Label(token.info) != kToken) continue;
    // PKCS#11 keeps the login state per token for the whole application, not per session. A new
    // session would therefore report a login that an earlier request had left behind.
    auto session = pkcs11::Session::Open(token);
    ASSERT_TRUE(session);
    EXPECT_FALSE(*session->LoggedIn());
  }
  prompts = {.answers = {kPIN, kPIN}, .asked = {}};
  ASSERT_TRUE(sign(request(), always));
  // One prompt for the token and one for the key: nothing of the earlier batches is reused, and
  // the three wrong PINs of the last batch do not block a new request.
  EXPECT_EQ(prompts.asked.size(), 2u);
}

// Two SoftHSM tokens: the one found first holds only BOB's certificate, the
// other BOB's certificate and key. Their labels, by role.
std::map<std::string, std::string> certOnlyFirst(pkcs11::testtokens::Fixture& t, const Issued& bob,
                                                 pkcs11::testtokens::KeyOptions key) {
  t.InitToken("um", "9999");
  t.InitToken("dois", "9999");
  // The order in which tokens are found need not be the order in which they were made, so the
  // roles are given out after asking the fixture. The tests that use this depend on the
  // certificate-only token really being found first.
  const std::vector<std::string> order = t.SearchOrder();
  if (order.size() != 2) throw std::runtime_error("two tokens expected");
  // Both tokens carry the certificate under the same CKA_ID, so before login the ID alone makes
  // either look like a possible holder of the key.
  t.WriteCertificate(order[0], "9999", *bob.cert, "01");
  t.ImportIdentity(order[1], "9999", bob, "01", key);
  return {{"certonly", order[0]}, {"realkey", order[1]}};
}

// Tokens whose certificates and keys are paired in ways CKA_ID alone gets
// wrong: each case fills its own tokens and signs one certificate.
TEST(PKCS11KeyBindingTest, SignsWithTheCertificatesOwnKeyOrRefuses) {
  const Issued aliceRSA = identity("ALICE", x509::testcerts::NewRSAKey());
  const Issued bobRSA = identity("BOB", x509::testcerts::NewRSAKey());
  const Issued aliceEC = identity("ALICE");
  const Issued bobEC = identity("BOB");
  // Fills the tokens; returns their labels by role ("t" for a lone token).
  using fill = std::function<std::map<std::string, std::string>(pkcs11::testtokens::Fixture&)>;
  // The fill functions capture this map by reference and return a copy of it, so it must stay
  // alive until the last case has run.
  const std::map<std::string, std::string> lone = {{"t", "t"}};
  // Two certificates and two keys all under CKA_ID 01. Bob's pair is written before Alice's, and
  // one case signs for each of them, so choosing simply the first or the last key with the right
  // ID would fail one of the two.
  const fill sharedRSA = [&](pkcs11::testtokens::Fixture& t) {
    t.InitToken("t", kPIN);
    t.ImportIdentity("t", kPIN, bobRSA, "01");
    t.ImportIdentity("t", kPIN, aliceRSA, "01");
    return lone;
  };
  const struct {
    const char* name;
    fill tokens;
    const Issued* signs;
    std::vector<std::string> prompted;  // the role of each PIN prompt's token
    const char* wantErr;                // null: signs and verifies
  } cases[] = {
      {"shared CKA_ID, RSA: each certificate its own key",
       sharedRSA,
       &aliceRSA,
       {"t"},
       nullptr},
      {"shared CKA_ID, RSA: the other certificate its own key too",
       sharedRSA,
       &bobRSA,
       {"t"},
       nullptr},
      {"shared CKA_ID, EC keys that do not show their point: refused",
       [&](auto& t) {
         // Neither EC key shows its public point and there is no public-key object to speak for
         // it. Both keys fit the type, the curve and the CKA_ID, which can be seen only after
         // login: hence one PIN prompt and then a refusal.
         t.InitToken("t", kPIN);
         t.ImportIdentity("t", kPIN, bobEC, "01");
         t.ImportIdentity("t", kPIN, aliceEC, "01");
         return lone;
       },
       &aliceEC,
       {"t"},
       "signer: pkcs11: token \"t\" holds more than one key that could be the certificate's and does not say "
       "which: refusing to guess"},
      // Nothing but the CKA_ID speaks for the key: the check after signing
      // catches what it says wrong.
      {"another's EC key under the certificate's CKA_ID: caught before it leaves",
       [&](auto& t) {
         t.InitToken("t", kPIN);
         // Bob's key is the one key under 01 and has the right type, so it is chosen by its
         // CKA_ID. The signature it makes does not fit Alice's certificate, and Sign must return
         // an error in place of that signature.
         t.ImportKey("t", kPIN, bobEC.key, "01");
         t.WriteCertificate("t", kPIN, *aliceEC.cert, "01");
         return lone;
       },
       &aliceEC,
       {"t"},
       "signer: pkcs11: token \"t\" signed with a key that is not the certificate's: signer: signature does not "
       "verify with the certificate's public key"},
      {"other CKA_IDs, RSA",
       [&](auto& t) {
         t.InitToken("t", kPIN);
         // The IDs 0a and 0b do not match, but an RSA private key shows its modulus and exponent
         // after login, and those are enough to recognise it as the certificate's.
         t.ImportKey("t", kPIN, aliceRSA.key, "0a");
         t.WriteCertificate("t", kPIN, *aliceRSA.cert, "0b");
         return lone;
       },
       &aliceRSA,
       {"t"},
       nullptr},
      {"other CKA_IDs, EC with its public-key object",
       [&](auto& t) {
         t.InitToken("t", kPIN);
         // An EC private key here does not show its point. The public-key object has the
         // certificate's point and shares ID 0a with the private key, so it links the certificate
         // under 0b to the right key.
         t.ImportKey("t", kPIN, aliceEC.key, "0a", {.publicKey = true});
         t.WriteCertificate("t", kPIN, *aliceEC.cert, "0b");
         return lone;
       },
       &aliceEC,
       {"t"},
       nullptr},
      {"certificate-only token first: the PIN goes to the token with the key",
       [&](auto& t) { return certOnlyFirst(t, bobEC, {.publicKey = true}); },
       &bobEC,
       {"realkey"},
       nullptr},
      // Nothing tells before login which token has the key: the first is
      // looked into, named in its prompt, and left for the next.
      {"two tokens that hide everything: each asked in turn",
       [&](auto& t) { return certOnlyFirst(t, bobEC, {}); },
       &bobEC,
       {"certonly", "realkey"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture per case, declared before the library and the signer, so it is destroyed after
    // them and no case sees the tokens of another.
    pkcs11::testtokens::Fixture tokens;
    const std::map<std::string, std::string> labels = c.tokens(tokens);
    const pkcs11::Library lib = pkcs11::Library::Load(tokens.home());
    PINPrompts prompts{.answers = {}, .asked = {}};
    for (const std::string& role : c.prompted) {
      // The lone token was made with kPIN and the two-token fixtures use 9999, so the label
      // decides which PIN is scripted. The answers are queued in the order in which the prompts
      // are expected.
      prompts.answers.push_back(labels.at(role) == "t" ? kPIN : "9999");
    }
    PKCS11Signer s([&]() -> const pkcs11::Library& { return lib; }, prompts.func());
    const std::string id = FingerprintID(*c.signs->cert);

    auto listed = s.List(RequestContext::Background());
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const Certificate& cert : *listed) ids.push_back(cert.ID);
    // Offered even in the cases where signing is refused: before login nothing on the token speaks
    // against the certificate, and List does not log in to find out more.
    EXPECT_THAT(ids, ::testing::Contains(id));

    auto got = s.Sign(request(), id, digestOf('k'), HashFunction::kSHA256);
    std::vector<std::string> prompted;
    for (const std::string& role : c.prompted) prompted.push_back(labels.at(role));
    // Compares the tokens named by the prompts, in order. This shows that a PIN is asked for on
    // the token that is tried, and that a token with no key for the certificate is passed over for
    // the next one after its login.
    EXPECT_EQ(prompts.tokens(), prompted);
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(verifies(*c.signs->cert, *got, digestOf('k')));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
  }
}

// SoftHSM standing in for a card: the wrapper adds token flags, fails calls
// on command, takes the card out, or types on its PIN pad.
struct faults {
  // The function table the wrappers pass their calls on to. It is null in a newly assigned faults
  // value, so it must be set before any wrapper runs.
  CK_FUNCTION_LIST* real = nullptr;
  CK_FLAGS addFlags = 0;
  CK_RV loginRV = CKR_OK;
  // Used up one per call, which lets a token refuse the first PIN and take the second. loginRV, by
  // contrast, answers each login that follows.
  std::vector<CK_RV> firstLogins{};  // the answers to the first logins, before loginRV's
  CK_RV signRV = CKR_OK;
  bool removed = false;
  int padLogins = 0;
  std::map<CK_ATTRIBUTE_TYPE, int> reads{};  // values read, by attribute
};
// Global because the PKCS#11 functions are plain C functions with no argument for a caller's own
// data. It outlives a single test, so each SetUp assigns it afresh.
faults fault;

CK_RV faultyGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  // A card taken out shows as an empty slot list with a success code, not as an error. The list
  // itself is left alone, so this holds both when the caller asks for the count and when it asks
  // for the slots.
  if (fault.removed) {
    *count = 0;
    return CKR_OK;
  }
  return fault.real->C_GetSlotList(present, list, count);
}

CK_RV faultyGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = fault.real->C_GetTokenInfo(slot, info);
  // Added to the real flags instead of replacing them, so what SoftHSM itself says of wrong PINs
  // stays visible next to the state being played.
  info->flags |= fault.addFlags;
  return rv;
}

// The order of the checks matters: first the queued answers, then the standing failure, then the
// PIN pad, and last the real login. A scripted refusal returns before SoftHSM is reached, so it
// does not count as a wrong PIN there.
CK_RV faultyLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG size) {
  if (!fault.firstLogins.empty()) {
    const CK_RV rv = fault.firstLogins.front();
    fault.firstLogins.erase(fault.firstLogins.begin());
    return rv;
  }
  if (fault.loginRV != CKR_OK) return fault.loginRV;
  // A null PIN is how PKCS#11 asks for entry on the token's own keys. SoftHSM has no keypad, so
  // the wrapper supplies the PIN as if it had been typed and counts the login.
  if (pin == nullptr) {
    ++fault.padLogins;
    pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPIN));
    size = 4;
  }
  return fault.real->C_Login(session, user, pin, size);
}

// Counts the attributes read with a buffer and leaves out calls that ask for a length alone, so
// reading one value in the usual two steps counts as one.
CK_RV countingGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                                CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (attrs[i].pValue != nullptr) ++fault.reads[attrs[i].type];
  }
  return fault.real->C_GetAttributeValue(session, object, attrs, count);
}

CK_RV faultySign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR out,
                 CK_ULONG_PTR outSize) {
  // Fails at the signing call itself, after the login and the choice of key have succeeded, as
  // when a card is pulled out in the middle of a signature.
  if (fault.signRV != CKR_OK) return fault.signRV;
  return fault.real->C_Sign(session, data, size, out, outSize);
}

class FaultyTokenTest : public PKCS11SignerTest {
 protected:
  void SetUp() override {
    // Must run first: it loads the library in which softhsm() finds the real function table.
    PKCS11SignerTest::SetUp();
    fault = {.real = softhsm().functions};
    // A copy, so that replacing entries leaves the real table as it is. The wrappers still call
    // that one through fault.real, and would call themselves if the entries were replaced in
    // place.
    functions = *fault.real;
    functions.C_GetSlotList = faultyGetSlotList;
    functions.C_GetTokenInfo = faultyGetTokenInfo;
    functions.C_Login = faultyLogin;
    functions.C_Sign = faultySign;
    functions.C_GetAttributeValue = countingGetAttributeValue;
    // The library has this one module, whose table is the fixture's own member. NSS and the
    // directly loaded SoftHSM are not searched, so what these tests see comes through the
    // wrappers.
    faulty.emplace(std::vector<pkcs11::Module>{{.name = "faulty", .path = "", .functions = &functions}},
                   std::vector<Error>{});
  }

  // Hides the base class's sign, which would go to the unwrapped library. It opens a new request
  // each time, so no login carries over from one call to the next.
  Result<x509::Bytes> sign(const Issued& id) {
    PKCS11Signer s([this]() -> const pkcs11::Library& { return *faulty; }, prompts.func());
    return s.Sign(request(), FingerprintID(*id.cert), digestOf('d'), HashFunction::kSHA256);
  }

  // Declared before faulty, which keeps a pointer to it, and so destroyed after it.
  CK_FUNCTION_LIST functions{};
  std::optional<pkcs11::Library> faulty;
};

TEST_F(FaultyTokenTest, TokenStatesAndFailures) {
  // The cases cover the ways a login ends. A token flagged as locked is refused with no prompt at
  // all. Refused lengths or characters are asked again, and after three of them the message says
  // the PIN is invalid, not that it was incorrect.
  const struct {
    const char* name;
    faults state;
    std::vector<std::optional<std::string>> answers;
    const char* wantErr;  // null: signs
    std::vector<std::string> warnings;
  } cases[] = {
      {"few attempts left",
       {.addFlags = CKF_USER_PIN_COUNT_LOW},
       {"0000", kPIN},
       nullptr,
       {"Poucas tentativas restantes", "PIN incorreto; poucas tentativas restantes"}},
      {"final try",
       {.addFlags = CKF_USER_PIN_FINAL_TRY},
       {kPIN},
       nullptr,
       {"Ultima tentativa antes do bloqueio"}},
      {"blocked at login",
       {.loginRV = CKR_PIN_LOCKED},
       {kPIN},
       "signer: pkcs11: PIN bloqueado: desbloqueie-o com o PUK na ferramenta do fabricante do token e tente de novo",
       {""}},
      {"blocked before",
       {.addFlags = CKF_USER_PIN_LOCKED},
       {},
       "signer: pkcs11: PIN bloqueado: desbloqueie-o com o PUK na ferramenta do fabricante do token e tente de novo",
       {}},
      {"expired",
       {.loginRV = CKR_PIN_EXPIRED},
       {kPIN},
       "signer: pkcs11: PIN expirado: troque-o na ferramenta do fabricante do token e tente de novo",
       {""}},
      // Refused before it is checked: no attempt spent, asked again.
      {"a PIN of a length the token refuses",
       {.firstLogins = {CKR_PIN_LEN_RANGE}},
       {"12", kPIN},
       nullptr,
       {"", "PIN invalido para este token"}},
      {"a PIN of characters the token refuses",
       {.firstLogins = {CKR_PIN_INVALID}},
       {"12a", kPIN},
       nullptr,
       {"", "PIN invalido para este token"}},
      {"refused every time",
       {.loginRV = CKR_PIN_LEN_RANGE},
       {"1", "2", "3"},
       "signer: pkcs11: PIN invalido para este token",
       {"", "PIN invalido para este token", "PIN invalido para este token"}},
      {"device error at login",
       {.loginRV = CKR_DEVICE_ERROR},
       {kPIN},
       "signer: pkcs11: o token \"Token A3\" recusou o login",
       {""}},
      {"removed while signing",
       {.signRV = CKR_DEVICE_REMOVED},
       {kPIN},
       "signer: pkcs11: C_Sign: CKR_DEVICE_REMOVED",
       {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole state, so no fault of the previous case remains. The table describes only
    // faults and leaves real null, which is why it is set again on the next line.
    fault = c.state;
    fault.real = softhsm().functions;
    prompts = {.answers = c.answers, .asked = {}};
    auto got = sign(rsa);
    EXPECT_THAT(prompts.warnings(), ElementsAreArray(c.warnings));
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(verifies(*rsa.cert, *got, digestOf('d')));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
  }
  // The module's own answer stays with the error, for the diagnosis.
  fault = {.real = softhsm().functions, .loginRV = CKR_DEVICE_ERROR};
  prompts = {.answers = {kPIN}, .asked = {}};
  auto got = sign(rsa);
  ASSERT_FALSE(got);
  // The message shown to the person names no return value, so the code is looked for in the error
  // underneath. This keeps the text readable without losing the token's answer.
  const auto* failure = As<pkcs11::CallFailure>(got.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->rv, CKR_DEVICE_ERROR);
}

TEST_F(FaultyTokenTest, PINPadLogsInWithoutAPrompt) {
  // With this flag the login passes no PIN to the module and calls no PIN function, so the empty
  // prompt script would fail the test if a prompt were made.
  fault.addFlags = CKF_PROTECTED_AUTHENTICATION_PATH;
  auto got = sign(always);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(prompts.asked.empty());
  EXPECT_EQ(fault.padLogins, 2);  // the token's login and the key's own
}

TEST_F(FaultyTokenTest, TokenGoneBetweenListingAndSigning) {
  // One signer for both listings: its memory still holds what it read of the token, and the second
  // listing must be empty all the same.
  PKCS11Signer s([this]() -> const pkcs11::Library& { return *faulty; }, prompts.func());
  auto listed = s.List(RequestContext::Background());
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  fault.removed = true;
  EXPECT_TRUE(s.List(RequestContext::Background())->empty());
  // This helper makes a signer with an empty memory, so here the certificate is not found on any
  // token present, and no PIN is asked for a card that is gone.
  EXPECT_EQ(sign(rsa).error(), ErrCertificateNotFound);
  EXPECT_TRUE(prompts.asked.empty());
}

// SoftHSM showing its private keys as other tokens do: without the public
// exponent, with explicit EC parameters, or as a copy that may not sign.
struct keyViews {
  CK_FUNCTION_LIST* real = nullptr;
  // Makes the key's public exponent look absent. The modulus stays readable, which is not enough
  // to build the public key but is enough to compare.
  bool hideExponent = false;
  bool explicitParams = false;
  pkcs11::Bytes noSignID{};  // the private key under this CKA_ID says CKA_SIGN false, and signs nothing
};
// Shared with the C callbacks below, as fault is. Its real table must be set before a wrapped call
// is made.
keyViews views;

// The CKA_ID of a private key; std::nullopt for any other object.
std::optional<pkcs11::Bytes> privateKeyID(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  CK_OBJECT_CLASS keyClass = 0;
  CK_BYTE id[64];
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, id, sizeof id}};
  // Asks the real module directly, so the altered views do not affect the lookup. An ID longer
  // than the 64-byte buffer would make the call fail and the object would pass as not a private
  // key; the tests use IDs of one byte.
  if (views.real->C_GetAttributeValue(session, object, query, 2) != CKR_OK || keyClass != CKO_PRIVATE_KEY) {
    return std::nullopt;
  }
  // The call has replaced the buffer size in ulValueLen with the length of the ID, so only the
  // bytes that were filled are copied.
  return pkcs11::Bytes(id, id + query[1].ulValueLen);
}

// P-256 by its explicit parameters, as CKA_EC_PARAMS may hold it.
pkcs11::Bytes explicitP256() {
  std::unique_ptr<EC_GROUP, x509::OpenSSLDeleter<EC_GROUP_free>> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // Makes OpenSSL write out the field, coefficients and generator of the curve in place of its
  // object identifier. It is the same curve in another encoding.
  EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_EXPLICIT_CURVE);
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself. It is copied into der and has
  // to be released with OPENSSL_free.
  const int size = i2d_ECPKParameters(group.get(), &out);
  pkcs11::Bytes der(out, out + size);
  OPENSSL_free(out);
  return der;
}

CK_RV viewedGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                              CK_ULONG count) {
  const std::optional<pkcs11::Bytes> id = privateKeyID(session, object);
  // Views apply to private keys asked for one attribute at a time. Other objects, and queries for
  // several attributes, get the real answer, so public-key objects and certificates look as they
  // are.
  if (!id || count != 1) return views.real->C_GetAttributeValue(session, object, attrs, count);
  CK_ATTRIBUTE& a = attrs[0];
  if (a.type == CKA_PUBLIC_EXPONENT && views.hideExponent) {
    // This is how PKCS#11 reports an attribute that an object does not have: an unavailable length
    // together with the error code.
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  pkcs11::Bytes value;
  if (a.type == CKA_SIGN && *id == views.noSignID) {
    value = {CK_FALSE};
  } else if (a.type == CKA_EC_PARAMS && views.explicitParams) {
    value = explicitP256();
  } else {
    return views.real->C_GetAttributeValue(session, object, attrs, count);
  }
  // Follows the two-step protocol of C_GetAttributeValue: a null buffer gets the length alone, a
  // short one is refused, and a sufficient one is filled.
  if (a.pValue != nullptr && a.ulValueLen < value.size()) return CKR_BUFFER_TOO_SMALL;
  if (a.pValue != nullptr) std::memcpy(a.pValue, value.data(), value.size());
  a.ulValueLen = value.size();
  return CKR_OK;
}

CK_RV viewedSignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  // The copy that says it may not sign also refuses to, so choosing it would make the signature
  // fail. An object that is not a private key has no ID here and does not equal the configured
  // one.
  if (privateKeyID(session, key) == views.noSignID) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return views.real->C_SignInit(session, mechanism, key);
}

// Several keys could be the certificate's: what each key itself shows
// tells which one signs.
TEST(PKCS11KeyChoiceTest, ChoosesTheKeyByWhatTheKeyItselfShows) {
  const Issued aliceRSA = identity("ALICE", x509::testcerts::NewRSAKey());
  const Issued bobRSA = identity("BOB", x509::testcerts::NewRSAKey());
  const Issued aliceEC = identity("ALICE");
  const struct {
    const char* name;
    std::function<void(pkcs11::testtokens::Fixture&)> fill;
    keyViews view;
    const Issued* signs;
  } cases[] = {
      {"a copy of the key that may not sign, and one that may",
       [&](auto& t) {
         // Both copies give the certificate's public key, so they are equally good matches. The
         // one under 0f says CKA_SIGN false, which leaves the copy under 01 to sign.
         t.ImportKey("t", kPIN, aliceRSA.key, "0f");
         t.ImportKey("t", kPIN, aliceRSA.key, "01");
         t.WriteCertificate("t", kPIN, *aliceRSA.cert, "01");
       },
       {.noSignID = {0x0f}},
       &aliceRSA},
      // Without their exponent the keys give no public key, but their moduli
      // still tell the stale key from the certificate's.
      {"a stale key under the public-key object's CKA_ID",
       [&](auto& t) {
         // The public-key object has the certificate's key and shares ID 01 with both private
         // keys, so it would vouch for Bob's key too. Bob's modulus differs from the
         // certificate's, and that rules his key out.
         t.ImportKey("t", kPIN, bobRSA.key, "01");
         t.ImportKey("t", kPIN, aliceRSA.key, "01", {.publicKey = true});
         t.WriteCertificate("t", kPIN, *aliceRSA.cert, "01");
       },
       {.hideExponent = true},
       &aliceRSA},
      {"explicit parameters of the certificate's named curve",
       [&](auto& t) {
         // The key's parameters spell out P-256 while the certificate names it. Comparing the two
         // encodings byte by byte would find them different and reject the right key.
         t.ImportKey("t", kPIN, aliceEC.key, "01");
         t.WriteCertificate("t", kPIN, *aliceEC.cert, "01");
       },
       {.explicitParams = true},
       &aliceEC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkcs11::testtokens::Fixture tokens;
    tokens.InitToken("t", kPIN);
    c.fill(tokens);
    const pkcs11::Library loaded = pkcs11::Library::Load(tokens.home());
    const pkcs11::Module* softhsm = nullptr;
    for (const pkcs11::Module& m : loaded.Modules()) {
      if (m.name == "softhsm2") softhsm = &m;
    }
    ASSERT_NE(softhsm, nullptr);
    // The case sets what is to be seen, and the real table is filled in afterwards because
    // assigning the view clears it.
    views = c.view;
    views.real = softhsm->functions;
    // A local copy to which the library below keeps a pointer. It is declared first so that it is
    // still there when the library is destroyed.
    CK_FUNCTION_LIST functions = *views.real;
    functions.C_GetAttributeValue = viewedGetAttributeValue;
    functions.C_SignInit = viewedSignInit;
    const pkcs11::Library lib(std::vector<pkcs11::Module>{{.name = "viewed", .path = "", .functions = &functions}},
                              std::vector<Error>{});
    // One PIN is enough for the token's login; a second prompt would run past the script and fail
    // the signature.
    PINPrompts prompts{.answers = {kPIN}, .asked = {}};
    PKCS11Signer s([&]() -> const pkcs11::Library& { return lib; }, prompts.func());
    auto listed = s.List(RequestContext::Background());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, FingerprintID(*c.signs->cert));
    auto got = s.Sign(request(), FingerprintID(*c.signs->cert), digestOf('k'), HashFunction::kSHA256);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(verifies(*c.signs->cert, *got, digestOf('k')));
  }
}

// A failed listing gives an empty vector, the same as a token with nothing to offer, so a test has
// to check first that the list it starts from is not empty.
std::vector<std::string> listedIDs(const PKCS11Signer& s) {
  auto listed = s.List(RequestContext::Background());
  std::vector<std::string> ids;
  if (listed) {
    for (const Certificate& c : *listed) ids.push_back(c.ID);
  }
  return ids;
}

// A listing again in the same process reads no certificate or public key
// again while the token stays in its slot, and still sees what changed.
TEST_F(FaultyTokenTest, ListingAgainRereadsOnlyWhatATokenCanChange) {
  // The same signer serves all the listings below, because the memory of what was read belongs to
  // it.
  PKCS11Signer s([this]() -> const pkcs11::Library& { return *faulty; }, prompts.func());
  const std::vector<std::string> first = listedIDs(s);
  ASSERT_FALSE(first.empty());
  const std::map<CK_ATTRIBUTE_TYPE, int> read = fault.reads;
  // Guards the comparison that follows: if the first listing had not read certificate values
  // through the counting wrapper, equal counts would prove nothing.
  ASSERT_GT(read.at(CKA_VALUE), 0);
  EXPECT_EQ(listedIDs(s), first);
  EXPECT_EQ(fault.reads, read);  // no attribute at all

  // A new identity on the token is read and listed.
  const Issued added = identity("Nova");
  tokens.ImportIdentity(kToken, kPIN, added, "09");
  std::vector<std::string> want = first;
  want.push_back(FingerprintID(*added.cert));
  // Compared without order, since the place of a new object among the token's objects is not
  // fixed.
  EXPECT_THAT(listedIDs(s), ::testing::UnorderedElementsAreArray(want));

  // A token taken out is forgotten: put back, it is read again.
  fault.removed = true;
  // This listing without the token is what makes the signer forget it. If the token came back
  // before anything was listed, the signer would have had no chance to see that it was gone.
  EXPECT_TRUE(listedIDs(s).empty());
  fault.removed = false;
  // Taken after the removal and before the next listing, so a higher count can only come from
  // certificates read again once the token is back.
  const int values = fault.reads[CKA_VALUE];
  EXPECT_THAT(listedIDs(s), ::testing::UnorderedElementsAreArray(want));
  EXPECT_GT(fault.reads[CKA_VALUE], values);
}

// An NSS database with a password hides its keys until the user logs in.
TEST(PKCS11NSSDatabaseTest, PasswordProtectedDatabaseLogsInThroughThePrompt) {
  pkcs11::testtokens::Fixture tokens;
  tokens.CreateNSSDatabase("segredo");
  const Issued id = identity("Protegido", x509::testcerts::NewRSAKey());
  tokens.ImportNSSIdentity(id, "segredo");
  const pkcs11::Library lib = pkcs11::Library::Load(tokens.home());
  // The first answer is wrong on purpose, so the run covers the retry on a database as well as the
  // login.
  PINPrompts prompts{.answers = {"errado", "segredo"}, .asked = {}};
  PKCS11Signer s([&]() -> const pkcs11::Library& { return lib; }, prompts.func());

  auto listed = s.List(RequestContext::Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Kind, "A1");
  EXPECT_TRUE(prompts.asked.empty());

  auto got = s.Sign(request(), (*listed)[0].ID, digestOf('n'), HashFunction::kSHA256);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(verifies(*id.cert, *got, digestOf('n')));
  ASSERT_EQ(prompts.asked.size(), 2u);
  EXPECT_EQ(prompts.asked[0].TokenLabel, "NSS Certificate DB");
  // The user's own database gets the word PIN, since "Senha" is kept for Firefox profiles. NSS
  // sets no flag for few attempts left, so the warning has no second half.
  EXPECT_EQ(prompts.asked[1].Warning, "PIN incorreto");
}

// The three places a person's identities live: the user's NSS database,
// Firefox's profile and a token. One certificate was imported into both
// databases; the user's database has a password and Firefox's none.
class PKCS11FirefoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens.InitToken(kToken, kPIN);
    tokens.ImportIdentity(kToken, kPIN, card, "01");
    tokens.CreateNSSDatabase("senha-do-chrome");
    tokens.ImportNSSIdentity(shared, "senha-do-chrome");
    tokens.ImportNSSIdentity(chrome, "senha-do-chrome");
    // Returns the profile's folder, which is used below to import into it and later to check the
    // folder named in the report.
    profile = tokens.CreateFirefoxProfile("default-esr");
    // The same certificate and key as in the user's database, but in one without a password. Here
    // the key is in view before login, which makes this the copy to offer and to sign with.
    tokens.ImportNSSIdentity(shared, "", profile);
    tokens.ImportNSSIdentity(firefox, "", profile);
    lib.emplace(pkcs11::Library::Load(tokens.home()));
  }

  PKCS11Signer signer() {
    return PKCS11Signer([this]() -> const pkcs11::Library& { return *lib; }, prompts.func());
  }

  Issued card = identity("Cartao", x509::testcerts::NewRSAKey());
  Issued shared = identity("Nos dois navegadores", x509::testcerts::NewRSAKey());
  Issued chrome = identity("So no Chrome", x509::testcerts::NewRSAKey());
  Issued firefox = identity("So no Firefox", x509::testcerts::NewRSAKey());
  pkcs11::testtokens::Fixture tokens;
  std::string profile;
  std::optional<pkcs11::Library> lib;
  PINPrompts prompts;
};

TEST_F(PKCS11FirefoxTest, ListsEverySourceAndTheSharedCertificateOnce) {
  auto listed = signer().List(RequestContext::Background());
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> got;
  for (const Certificate& c : *listed) got.push_back(c.Leaf->SubjectCommonName() + " " + c.Kind);
  EXPECT_THAT(got, UnorderedElementsAre("Cartao A3", "Nos dois navegadores A1", "So no Chrome A1",
                                        "So no Firefox A1"));
  EXPECT_TRUE(prompts.asked.empty());

  const KeyStoreReport report = ExamineTokens(*lib);
  // The copies are recorded in the order of the report, so the expected list also fixes which
  // database comes first. The later copy is the one offered, which shows that a visible key counts
  // for more than position.
  std::vector<std::string> copies;  // of the shared certificate: token, and whether listed
  for (const FoundCertificate& found : report.Certificates) {
    if (found.Cert.Leaf->SubjectCommonName() != "Nos dois navegadores") continue;
    copies.push_back(found.Token + (found.Omitted == Omission::kNone ? " listado" : " repetido"));
  }
  // Firefox's copy shows its key without a password; the other hides it.
  EXPECT_THAT(copies, ElementsAreArray({"NSS Certificate DB repetido", "Firefox default-esr listado"}));
  ASSERT_EQ(report.Firefox.size(), 1u);
  EXPECT_EQ(report.Firefox[0].Config, tokens.home() + "/.config/mozilla/firefox/profiles.ini");
  ASSERT_EQ(report.Firefox[0].InUse.size(), 1u);
  const FirefoxProfile& p = report.Firefox[0].InUse[0];
  EXPECT_EQ(p.Name + " " + p.Dir + " " + p.Token, "default-esr " + profile + " Firefox default-esr");
  // The profile has a database and NSS opened it: Opened is taken from the token's user PIN flag,
  // which ExamineTokens finds by matching the real path of the profile's folder.
  EXPECT_TRUE(p.Database && p.Opened);
}

// Each signature verifies with its certificate's own key; the shared one is
// made in Firefox's database, which asks nothing, and the user's database
// asks for its password under its own name.
TEST_F(PKCS11FirefoxTest, SignsWithTheKeyOfTheDatabaseThatShowsIt) {
  const struct {
    const Issued* id;
    std::vector<std::string> prompted;  // tokens named by the prompts
  } cases[] = {{&firefox, {}}, {&shared, {}}, {&chrome, {"NSS Certificate DB"}}, {&card, {kToken}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id->cert->SubjectCommonName());
    // The scripted password goes unused for the two certificates signed in Firefox's database; the
    // comparison of prompts below expects none for them.
    prompts = {.answers = {c.id == &chrome ? "senha-do-chrome" : kPIN}, .asked = {}};
    auto signature = signer().Sign(request(), FingerprintID(*c.id->cert), digestOf('f'), HashFunction::kSHA256);
    ASSERT_TRUE(signature) << signature.error().text();
    EXPECT_TRUE(verifies(*c.id->cert, *signature, digestOf('f')));
    EXPECT_EQ(prompts.tokens(), c.prompted);
    // The prompts made here are for the user's database and the card. Neither is a Firefox
    // profile, so the field that names one stays empty.
    for (const confirm::PINRequest& r : prompts.asked) EXPECT_EQ(r.FirefoxProfile, "");
  }
}

// Firefox's primary password protects the profile's keys: the prompt asks
// for it by that name, a wrong one is an attempt as a wrong PIN is, and
// the signature is made once it is right.
TEST(PKCS11FirefoxPasswordTest, AsksForFirefoxsPrimaryPassword) {
  pkcs11::testtokens::Fixture tokens;
  const Issued id = identity("Protegido no Firefox");
  // The profile is created with the password and the import is given the same one, since storing a
  // private key in a protected database needs it.
  tokens.ImportNSSIdentity(id, "principal", tokens.CreateFirefoxProfile("seguro", "principal"));
  const pkcs11::Library lib = pkcs11::Library::Load(tokens.home());
  const struct {
    const char* name;
    std::vector<std::optional<std::string>> answers;
    const char* wantErr;  // null: signs
    std::vector<std::string> warnings;
  } cases[] = {
      {"wrong then right", {"errada", "principal"}, nullptr, {"", "Senha incorreta"}},
      {"wrong three times",
       {"a", "b", "c"},
       "signer: pkcs11: PIN incorreto 3 vezes",
       {"", "Senha incorreta", "Senha incorreta"}},
      {"cancelled", {std::nullopt}, "signer: user cancelled the operation", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New prompts and a new signer per case. A Firefox database counts no attempts, so the
    // cancelled case can follow three wrong passwords and still begin with an empty warning.
    PINPrompts prompts{.answers = c.answers, .asked = {}};
    PKCS11Signer s([&]() -> const pkcs11::Library& { return lib; }, prompts.func());
    auto listed = s.List(RequestContext::Background());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    auto got = s.Sign(request(), (*listed)[0].ID, digestOf('p'), HashFunction::kSHA256);
    EXPECT_EQ(prompts.warnings(), c.warnings);
    // Goes through the retries as well as the first prompt: each must name the profile, its token
    // and the certificate, so the person can tell which password is wanted.
    for (const confirm::PINRequest& r : prompts.asked) {
      EXPECT_EQ(r.FirefoxProfile, "seguro");
      EXPECT_EQ(r.TokenLabel, "Firefox seguro");
      EXPECT_EQ(r.CertificateLabel, "Protegido no Firefox");
    }
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(verifies(*id.cert, *got, digestOf('p')));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace corvelle::signer
