// The handlers with recording fakes around them: what reaches the signer, the
// chain builder and the dialog, and what the page is told.
#include "host.h"

#include <gtest/gtest.h>

#include "messaging/base64.h"
#include "messaging/json.h"
#include "signer/confirming.h"
#include "x509/testcerts.h"
#include "x509/text.h"

namespace corvelle::app {
namespace {

using messaging::Request;
using messaging::Response;
using messaging::SignBatchItem;

// One Sign call as the fake saw it. The digest is a copy, because the span passed to Sign points
// into memory that the handler frees when it returns.
struct SignCall {
  std::string certID;
  x509::Bytes digest;
  signer::HashFunction hash;
};

// Lists what it is given and signs by a programmable rule, recording calls.
class FakeSigner : public signer::Signer {
 public:
  std::vector<signer::Certificate> certs;
  // When set, it wins over certs, so a test can make the listing fail and leave the certificates
  // in place.
  Error listError;
  // Tests replace this rule to make signing fail. By default the ID "cert" gives a signature of
  // those four bytes, which the page sees as b64("cert").
  std::function<Result<x509::Bytes>(std::string_view certID)> sign = [](std::string_view id) {
    return x509::Bytes(id.begin(), id.end());  // the "signature" names the certificate
  };
  // Mutable because Sign is const in the interface and still has to record.
  mutable std::vector<SignCall> calls;

  Result<std::vector<signer::Certificate>> List(const signer::RequestContext&) const override {
    if (listError) return Fail(listError);
    return certs;
  }
  Result<x509::Bytes> Sign(const signer::RequestContext&, std::string_view certID,
                           std::span<const std::uint8_t> digest,
                           signer::HashFunction hash) const override {
    // Recorded before the rule runs, so a call that then fails is counted as well. That is how the
    // tests tell a request refused before the signer from one that failed in it.
    calls.push_back({std::string(certID), {digest.begin(), digest.end()}, hash});
    return sign(certID);
  }
};

// Keeps the questions it is asked and gives the same answer until a test changes it. The function
// from fn() holds this pointer, so a Dialogs must outlive the host that uses it; it reads answer
// at each call, so a change takes effect on the next question.
struct Dialogs {
  std::vector<confirm::Request> asked;
  Result<bool> answer = true;
  signer::ConfirmFunc fn() {
    return [this](const context::Context&, const confirm::Request& r) {
      asked.push_back(r);
      return answer;
    };
  }
};

const context::Context kBackground = context::Context::Background();

// The response as host::handle passes it to a handler, with only nonce and version set. The tests
// call the handlers directly, past Request::Validate, so their requests may leave out fields such
// as the type.
Response started() {
  Response r;
  r.Nonce = "n";
  r.API = "1.0";
  return r;
}

std::string b64(std::string_view s) {
  return messaging::EncodeBase64(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// 32 bytes, the length of a SHA-256 digest.
std::string digest32() { return b64(std::string(32, 'd')); }

// A signer that lists one certificate, "cert", whose label is "Ana".
std::shared_ptr<FakeSigner> listingAna() {
  auto fake = std::make_shared<FakeSigner>();
  fake->certs = {{.ID = "cert",
                  .Leaf = x509::testcerts::Issue({.subject = {{"CN", "Ana"}}}).cert,
                  .Chain = {},
                  .Kind = "A1",
                  .KeyProvider = ""}};
  return fake;
}

// Both entries share one leaf and differ in their chain: "built" has none and must go through the
// chain builder, "given" brings its own and must not.
TEST(HandleCertTest, ListsWhatTheSignerListsWithChains) {
  auto root = x509::testcerts::Issue({.subject = {{"CN", "Root"}},
                                      .basicConstraints = "critical,CA:TRUE",
                                      .keyUsage = "keyCertSign"});
  auto leaf = x509::testcerts::Issue(
      {.subject = {{"C", "BR"}, {"O", "Org"}, {"CN", "Silva, Ana"}}}, &root);
  auto fake = std::make_shared<FakeSigner>();
  fake->certs = {
      {.ID = "built", .Leaf = leaf.cert, .Chain = {}, .Kind = "", .KeyProvider = ""},
      {.ID = "given", .Leaf = leaf.cert, .Chain = {leaf.cert}, .Kind = "A3", .KeyProvider = "tok"},
  };
  std::vector<std::string> builtFor;
  const host h{fake,
               [&](const context::Context&, const x509::CertificatePtr& c) {
                 builtFor.push_back(x509::SubjectText(*c));
                 return std::vector<x509::CertificatePtr>{root.cert};
               },
               {}};

  const Response resp = h.handleCert(kBackground, started());
  // One entry for two certificates: the builder ran for "built" alone. The subject reads in the
  // reverse order of the C, O, CN it was issued with, and the comma inside the name is escaped.
  EXPECT_EQ(builtFor, std::vector<std::string>{"CN=Silva\\, Ana,O=Org,C=BR"});
  ASSERT_EQ(resp.Result, "ok");
  ASSERT_EQ(resp.Certificates.size(), 2u);
  const std::string leafDer = messaging::EncodeBase64(leaf.cert->Der());
  // Comparing the whole JSON pins the field names and their order too. An empty kind is still
  // written, while an empty key provider is left out.
  const std::string built = messaging::json::Marshal(resp.Certificates[0]);
  EXPECT_EQ(built, R"({"id":"built","subject":"CN=Silva\\, Ana,O=Org,C=BR","issuer":"CN=Root",)"
                   R"("not_before":")" + x509::TimeText(leaf.cert->NotBefore()) +
                       R"(","not_after":")" + x509::TimeText(leaf.cert->NotAfter()) +
                       R"(","kind":"","certificate_der":")" + leafDer + R"(","chain_der":[")" +
                       messaging::EncodeBase64(root.cert->Der()) + R"("]})");
  // The given chain is the leaf itself, which the builder above would not return, so finding it
  // here shows that it was passed through untouched.
  EXPECT_EQ(resp.Certificates[1].ChainDER, std::vector<std::string>{leafDer});
  EXPECT_EQ(resp.Certificates[1].KeyProvider, "tok");
  EXPECT_EQ(resp.Certificates[1].Kind, "A3");
}

TEST(HandleCertTest, EmptyListAndFailure) {
  auto fake = std::make_shared<FakeSigner>();
  // The builder may be null here, as no certificate is ever listed and so none needs a chain.
  const host h{fake, nullptr, {}};
  // An empty list is a success, and the certificates field is then absent from the JSON instead of
  // being an empty array.
  EXPECT_EQ(messaging::json::Marshal(h.handleCert(kBackground, started())),
            R"({"nonce":"n","api":"1.0","result":"ok"})");
  fake->listError = NewError("signer: SecItemCopyMatching: OSStatus -25291");
  EXPECT_EQ(messaging::json::Marshal(h.handleCert(kBackground, started())),
            R"({"nonce":"n","api":"1.0","result":"no_certificate",)"
            R"("error_message":"signer: SecItemCopyMatching: OSStatus -25291"})");
}

TEST(HandleSignTest, Outcomes) {
  // Wrapped, so that the handler has to look inside the error and cannot get by with comparing it
  // directly.
  const Error cancelled = Wrap(signer::ErrUserCancelled, "signer: token");
  const Error notFound = Wrap(signer::ErrCertificateNotFound, "signer: lookup");
  // Each case runs one request against a signer that succeeds unless signError is set. Among the
  // hashes, "YWJ" is three characters where base64 comes in groups of four, and "ab-_" has the
  // right length but uses two characters from the URL-safe alphabet.
  const struct {
    std::string name;
    std::string hash, algorithm;
    Error signError;
    std::string want;  // the response after nonce and api
    // Whether the request gets as far as the signer, not whether it is signed: the cancelled and
    // not-found cases have true here.
    bool signed_;
  } cases[] = {
      {"ok", digest32(), "SHA-256", {}, R"("result":"ok","signature":")" + b64("cert") + "\"", true},
      {"empty algorithm is SHA-256", digest32(), "", {},
       R"("result":"ok","signature":")" + b64("cert") + "\"", true},
      {"empty hash reaches the signer", "", "", {},
       R"("result":"ok","signature":")" + b64("cert") + "\"", true},
      {"lower-case algorithm", digest32(), "sha-256", {},
       R"("result":"invalid_request","error_message":"unsupported hash_algorithm \"sha-256\"")",
       false},
      {"algorithm without hyphen", digest32(), "SHA256", {},
       R"("result":"invalid_request","error_message":"unsupported hash_algorithm \"SHA256\"")",
       false},
      {"three characters", "YWJ", "SHA-256", {},
       R"("result":"invalid_request","error_message":"hash is not valid base64")", false},
      {"url-safe alphabet", "ab-_", "SHA-256", {},
       R"("result":"invalid_request","error_message":"hash is not valid base64")", false},
      {"bad hash before bad algorithm", "YWJ", "MD5", {},
       R"("result":"invalid_request","error_message":"hash is not valid base64")", false},
      {"user cancelled", digest32(), "", cancelled, R"("result":"user_cancelled")", true},
      {"not found", digest32(), "", notFound, R"("result":"no_certificate")", true},
      {"not found wrapped twice", digest32(), "",
       Wrap(WrapText(signer::ErrCertificateNotFound, "x"), "y"), R"("result":"no_certificate")",
       true},
      {"other failure", digest32(), "", NewError("signer: boom"),
       R"("result":"signing_failed","error_message":"signer: boom")", true},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeSigner>();
    // Capturing by reference is enough: c stays in the cases array, and the fake is gone before
    // the next case starts.
    if (c.signError) fake->sign = [&](std::string_view) { return Fail(c.signError); };
    const host h{fake, nullptr, {}};
    Request req;
    req.CertID = "cert";
    req.Hash = c.hash;
    req.HashAlgorithm = c.algorithm;
    EXPECT_EQ(messaging::json::Marshal(h.handleSign(kBackground, req, started())),
              R"({"nonce":"n","api":"1.0",)" + c.want + "}")
        << c.name;
    // An ASSERT, because the lines below index calls[0].
    ASSERT_EQ(fake->calls.size(), c.signed_ ? 1u : 0u) << c.name;
    if (c.signed_) {
      EXPECT_EQ(fake->calls[0].certID, "cert");
      // Encoding the recorded digest again must give back the hash of the request; for the empty
      // hash, no bytes encode to "".
      EXPECT_EQ(messaging::EncodeBase64(fake->calls[0].digest), c.hash) << c.name;
      EXPECT_EQ(fake->calls[0].hash, signer::HashFunction::kSHA256);
    }
  }
}

// Uses the real confirming signer around the fake. Sign has no parameter for the hint or the
// origin, so they reach the dialog only if handleSign put them into the context.
TEST(HandleSignTest, HintAndOriginReachTheDialog) {
  auto root = x509::testcerts::Issue({.subject = {{"CN", "Ana"}}});
  auto fake = std::make_shared<FakeSigner>();
  // The request names the certificate by ID alone, so the label "Ana" in the dialog has to come
  // from this listing.
  fake->certs = {{.ID = "cert", .Leaf = root.cert, .Chain = {}, .Kind = "A1", .KeyProvider = ""}};
  Dialogs dialogs;
  const host h{signer::WithConfirmation(fake, dialogs.fn()), nullptr, {}};
  Request req;
  req.CertID = "cert";
  req.Hash = "YW\nJj";  // a line break inside is skipped
  req.Origin = "https://a.example";
  req.DocumentHint = "contrato.pdf";
  EXPECT_EQ(h.handleSign(kBackground, req, started()).Result, "ok");
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].DocumentHint, "contrato.pdf");
  EXPECT_EQ(dialogs.asked[0].Origin, "https://a.example");
  EXPECT_EQ(dialogs.asked[0].CertificateLabel, "Ana");
  ASSERT_EQ(fake->calls.size(), 1u);
  // With the line break skipped, the hash is YWJj, which decodes to these three bytes.
  EXPECT_EQ(std::string(fake->calls[0].digest.begin(), fake->calls[0].digest.end()), "abc");

  // The same host gets a second request, now with a user who declines. The count of signer calls
  // stays at the one from before, so the refusal took effect ahead of the signing.
  dialogs.answer = false;
  EXPECT_EQ(messaging::json::Marshal(h.handleSign(kBackground, req, started())),
            R"({"nonce":"n","api":"1.0","result":"user_cancelled"})");
  EXPECT_EQ(fake->calls.size(), 1u);
}

// The request's own hash and algorithm are set to values that handleSign would refuse. A batch
// must take both from its items, so a handler that read these instead would fail the tests.
Request batch(std::vector<SignBatchItem> items, std::string certID = "cert") {
  Request r;
  r.Type = "SIGN_BATCH";
  r.Origin = "https://a.example";
  r.CertID = std::move(certID);
  r.Hash = "ignored";
  r.HashAlgorithm = "ignored";
  r.Items = std::move(items);
  return r;
}

TEST(HandleSignBatchTest, OneDialogThenEveryItem) {
  auto fake = listingAna();
  Dialogs dialogs;
  // The items go through a confirming signer whose own dialog must stay shut.
  Dialogs inner;
  // Were this dialog opened, the item would fail with this error. The two ok items below therefore
  // also show that the skipped confirmation reached the signer.
  inner.answer = Fail(NewError("a second dialog"));
  const host h{signer::WithConfirmation(fake, inner.fn()), nullptr, dialogs.fn()};

  // Two good items around two bad ones: the second fails on its hash, the third on its algorithm,
  // and the fourth must still be signed.
  const Response resp = h.handleSignBatch(kBackground, batch({{digest32(), "SHA-256", "a"},
                                                 {"not base64!", "SHA-256", ""},
                                                 {digest32(), "SHA-384", ""},
                                                 {b64("xyz"), "SHA-256", "c"}}),
                                          started());
  ASSERT_EQ(dialogs.asked.size(), 1u);
  // The user is asked before any item is decoded, so the hints of the two bad items are in the
  // list as well, as empty strings that keep their places.
  EXPECT_EQ(dialogs.asked[0].DocumentHints, (std::vector<std::string>{"a", "", "", "c"}));
  // A batch carries its hints in the list, and the field for a single document stays empty.
  EXPECT_EQ(dialogs.asked[0].DocumentHint, "");
  EXPECT_EQ(dialogs.asked[0].CertificateLabel, "Ana");
  EXPECT_EQ(dialogs.asked[0].CertificateIssuer, "Ana");  // self-signed
  EXPECT_EQ(dialogs.asked[0].CertificateNotAfter, fake->certs[0].Leaf->NotAfter());
  EXPECT_EQ(dialogs.asked[0].Origin, "https://a.example");
  EXPECT_TRUE(inner.asked.empty());
  EXPECT_EQ(messaging::json::Marshal(resp),
            R"({"nonce":"n","api":"1.0","result":"ok","signatures":[)"
            R"({"result":"ok","signature":")" + b64("cert") + R"("},)"
            R"({"result":"signing_failed","error_message":"hash is not valid base64"},)"
            R"({"result":"signing_failed","error_message":"unsupported hash_algorithm \"SHA-384\""},)"
            R"({"result":"ok","signature":")" + b64("cert") + R"("}]})");
  // Only the first and the fourth item get to the signer, so calls[1] is the fourth, whose digest
  // is "xyz".
  ASSERT_EQ(fake->calls.size(), 2u);
  EXPECT_EQ(std::string(fake->calls[1].digest.begin(), fake->calls[1].digest.end()), "xyz");
}

TEST(HandleSignBatchTest, RefusalsAndFailures) {
  const std::vector<SignBatchItem> two = {{digest32(), "SHA-256", ""}, {digest32(), "", ""}};
  // Used with an unlisted certificate: the first item is well formed and reports the missing
  // certificate, while "@" is not base64 and reports that instead.
  const std::vector<SignBatchItem> badSecond = {{digest32(), "", ""}, {"@", "", ""}};
  const struct {
    std::string name;
    Request req;
    Result<bool> answer;
    // When false, the host gets an empty confirm function.
    bool withConfirm;
    Error signError;
    std::string want;
    // How often the dialog opens and how often Sign is called, failed calls included. 1 and 0 mean
    // that the user was asked and nothing was signed; 1 and 2 mean that both items were tried
    // after a yes.
    std::size_t dialogs, signatures;
    // Last and with a default, so that only the case whose listing fails has to give it.
    Error listError = {};
  } cases[] = {
      {"no cert_id", batch(two, ""), true, true, {},
       R"("result":"invalid_request","error_message":"cert_id is required")", 0, 0},
      {"no confirm function", batch(two), true, false, {},
       R"("result":"signing_failed","error_message":"confirmation is not configured")", 0, 0},
      {"dialog fails", batch(two), Fail(NewError("confirm: osascript: exit status 1 (x)")), true,
       {}, R"js("result":"signing_failed","error_message":"confirm: osascript: exit status 1 (x)")js",
       1, 0},
      {"user declines", batch(two), false, true, {}, R"("result":"user_cancelled")", 1, 0},
      {"unlisted certificate: no dialog", batch(badSecond, "other"), true, true, {},
       R"("result":"ok","signatures":[)"
       R"({"result":"signing_failed","error_message":"signer: certificate not found"},)"
       R"({"result":"signing_failed","error_message":"hash is not valid base64"}]})",
       0, 0},
      {"listing fails: no dialog", batch(two), true, true, {},
       R"("result":"signing_failed","error_message":"signer: list certificates: token gone")", 0,
       0, NewError("token gone")},
      {"certificate gone after the dialog", batch(two), true, true,
       signer::ErrCertificateNotFound,
       R"("result":"ok","signatures":[)"
       R"({"result":"signing_failed","error_message":"signer: certificate not found"},)"
       R"({"result":"signing_failed","error_message":"signer: certificate not found"}]})",
       1, 2},
      {"user cancels at the token", batch(two), true, true, signer::ErrUserCancelled,
       R"("result":"ok","signatures":[)"
       R"({"result":"signing_failed","error_message":"signer: user cancelled the operation"},)"
       R"({"result":"signing_failed","error_message":"signer: user cancelled the operation"}]})",
       1, 2},
  };
  for (const auto& c : cases) {
    auto fake = listingAna();
    fake->listError = c.listError;
    if (c.signError) fake->sign = [&](std::string_view) { return Fail(c.signError); };
    Dialogs dialogs;
    dialogs.answer = c.answer;
    // The fake goes in without WithConfirmation, so a dialog counted here was opened by
    // handleSignBatch itself.
    const host h{fake, nullptr, c.withConfirm ? dialogs.fn() : signer::ConfirmFunc()};
    // A want that ends with the list of signatures already closes the outer object; the others
    // still need the brace.
    EXPECT_EQ(messaging::json::Marshal(h.handleSignBatch(kBackground, c.req, started())),
              R"({"nonce":"n","api":"1.0",)" + c.want + (c.want.ends_with("]}") ? "" : "}"))
        << c.name;
    EXPECT_EQ(dialogs.asked.size(), c.dialogs) << c.name;
    EXPECT_EQ(fake->calls.size(), c.signatures) << c.name;
  }
}

// The third value of each item is its hint. The empty one in the middle must not be dropped, or
// "y" would move to the place of the second item.
TEST(BatchHintsTest, OneHintForEveryItemInOrder) {
  EXPECT_TRUE(batchHints({}).empty());
  EXPECT_EQ(batchHints({{"h", "a", "x"}, {"h", "a", ""}, {"h", "a", "y"}}),
            (std::vector<std::string>{"x", "", "y"}));
}

}  // namespace
}  // namespace corvelle::app
