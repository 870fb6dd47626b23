/*
 * Checks the consent step with a fake inner signer and a fake confirm function, both of which
 * return preset results and record what they were given. The table tests build the two fakes, wrap
 * them with WithConfirmation, sign once, and then compare the recorded calls as well as the
 * returned result. That way a case proves not only what the caller sees but also whether the
 * dialog was reached and whether the inner signer was asked to sign. ConfirmationRequest is also
 * tested directly, on certificates issued by a test CA, and List is checked to pass through
 * without a question.
 */
#include "signer/confirming.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signer/context.h"
#include "signer/signer.h"
#include "x509/testcerts.h"

namespace corvelle::signer {
namespace {

using ::testing::IsEmpty;

// Marks the caller's context, so an inner signer can tell it received that one.
const context::Key<std::string> markerKey;

// The subject carries two common names and the tests expect the last one as the label:
// leafNamed("Bruno") must show as "Bruno", not as "Earlier".
x509::CertificatePtr leafNamed(const std::string& commonName) {
  x509::testcerts::Template tmpl;
  tmpl.subject = {{"CN", "Earlier"}, {"CN", commonName}};
  return x509::testcerts::Issue(tmpl).cert;
}

// One Sign call as the inner signer received it. The ID and the digest are owned copies, because
// Sign itself gets only views of the caller's memory.
struct signCall {
  std::string marker;
  std::string certID;
  x509::Bytes digest;
  HashFunction hash;
};

// Answers List and Sign as told and records how it was called.
class recordingSigner final : public Signer {
 public:
  Result<std::vector<Certificate>> List(const RequestContext&) const override {
    ++listCalls;
    return listResult;
  }
  Result<x509::Bytes> Sign(const RequestContext& ctx, std::string_view certID,
                           std::span<const std::uint8_t> digest, HashFunction hash) const override {
    // Null when the context carries no marker. It is then recorded as empty text, so a lost
    // context fails the comparison with "caller" rather than crashing the recorder.
    const std::string* marker = ctx.Value(markerKey);
    signCalls.push_back({marker ? *marker : "", std::string(certID),
                         x509::Bytes(digest.begin(), digest.end()), hash});
    return signResult;
  }

  Result<std::vector<Certificate>> listResult;
  Result<x509::Bytes> signResult;
  // Mutable because the Signer methods are const and still have to record their calls here.
  mutable int listCalls = 0;
  mutable std::vector<signCall> signCalls;
};

// A confirm function that answers as told and records its requests.
struct recordingConfirm {
  Result<bool> answer = true;
  std::vector<confirm::Request> requests;

  // The returned function holds a pointer to this recorder, so the recorder must stay in place and
  // outlive every call made through the signer.
  ConfirmFunc func() {
    return [this](const RequestContext&, const confirm::Request& request) {
      requests.push_back(request);
      return answer;
    };
  }
};

const Error innerFailure = NewError("inner: token removed");
const Error dialogFailure = NewError("confirm: osascript: exit status 1 (boom)");
const x509::Bytes innerSignature = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};

TEST(ConfirmingSignerTest, Outcomes) {
  const auto ana = leafNamed("Ana Silva");
  // The first and third entries share an ID on purpose: asking for "id-1" must name Ana Silva, the
  // first match in listing order.
  const std::vector<Certificate> listed = {
      {.ID = "id-1", .Leaf = ana, .Kind = "A1"},
      {.ID = "id-2", .Leaf = leafNamed("Bruno"), .Kind = "A3"},
      {.ID = "id-1", .Leaf = leafNamed("Second with same ID"), .Kind = "A1"},
  };
  // The two expectation fields work together. Both null means success; wantErr alone means exactly
  // that error; both set means the wrapped text with wantErr still found inside it. wantText alone
  // compares only the text, as for the missing confirm function, whose error constant is private
  // to the implementation.
  const struct {
    const char* name;
    bool skip;
    Result<std::vector<Certificate>> list;
    const char* certID;
    std::optional<Result<bool>> answer;  // nullopt: no confirm function at all
    Result<x509::Bytes> inner;
    // Expectations.
    bool asked;
    const char* label;
    bool innerSigned;
    Error wantErr;         // null: the inner signature comes back
    const char* wantText;  // null: wantErr itself, unwrapped
  } cases[] = {
      {"skip flag", true, listed, "id-2", true, innerSignature, false, "", true, {}, nullptr},
      {"skip flag, inner fails", true, listed, "id-2", false, Fail(innerFailure), false, "", true,
       innerFailure, nullptr},
      {"approved", false, listed, "id-2", true, innerSignature, true, "Bruno", true, {}, nullptr},
      {"approved, first of two with the ID",
       false,
       listed,
       "id-1",
       true,
       innerSignature,
       true,
       "Ana Silva",
       true,
       {},
       nullptr},
      {"approved, inner fails", false, listed, "id-1", true, Fail(innerFailure), true, "Ana Silva",
       true, innerFailure, nullptr},
      {"declined", false, listed, "id-1", false, innerSignature, true, "Ana Silva", false,
       ErrUserCancelled, nullptr},
      {"dialog failed", false, listed, "id-1", Fail(dialogFailure), innerSignature, true,
       "Ana Silva", false, dialogFailure,
       "signer: show confirmation dialog: confirm: osascript: exit status 1 (boom)"},
      {"no confirm function",
       false,
       listed,
       "id-1",
       std::nullopt,
       innerSignature,
       false,
       "",
       false,
       {},
       "signer: show confirmation dialog: no confirmation function"},
      // Nothing unlisted reaches the dialog or the inner signer.
      {"unknown ID", false, listed, "ID-1", true, innerSignature, false, "", false,
       ErrCertificateNotFound, nullptr},
      {"listing fails", false, Fail(innerFailure), "id-1", true, innerSignature, false, "", false,
       innerFailure, "signer: list certificates: inner: token removed"},
  };
  // These 32 bytes are passed as SHA-384, whose digests have 48. The inner signer must receive
  // both as given, which shows that the confirming signer does not judge the pair itself.
  const x509::Bytes digest(32, 0xab);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto inner = std::make_shared<recordingSigner>();
    inner->listResult = tc.list;
    inner->signResult = tc.inner;
    recordingConfirm confirm;
    if (tc.answer) confirm.answer = *tc.answer;
    // An empty ConfirmFunc stands for having no way to ask, which must end in an error and not in
    // a signature.
    const auto signer = WithConfirmation(inner, tc.answer ? confirm.func() : ConfirmFunc());

    RequestContext ctx = context::Context::Background().WithValue(markerKey, std::string("caller"));
    if (tc.skip) ctx = WithSkipConfirm(ctx);
    const auto got = signer->Sign(ctx, tc.certID, digest, HashFunction::kSHA384);

    // ASSERT rather than EXPECT, because the next check indexes the first request and would read
    // past an empty vector.
    ASSERT_EQ(confirm.requests.size(), tc.asked ? 1u : 0u);
    if (tc.asked) {
      EXPECT_EQ(confirm.requests[0].CertificateLabel, tc.label);
    }
    // With the skip mark even the lookup is left out, so the inner signer's List must not have run
    // at all.
    if (tc.skip) {
      EXPECT_EQ(inner->listCalls, 0);
    }
    // Checked for failing cases too: after a refusal, a failed dialog or an unknown ID the inner
    // signer must not have signed anything.
    ASSERT_EQ(inner->signCalls.size(), tc.innerSigned ? 1u : 0u);
    if (tc.innerSigned) {
      const signCall& call = inner->signCalls[0];
      EXPECT_EQ(call.marker, "caller");
      EXPECT_EQ(call.certID, tc.certID);
      EXPECT_EQ(call.digest, digest);
      EXPECT_EQ(call.hash, HashFunction::kSHA384);
    }
    if (!tc.wantErr && !tc.wantText) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, innerSignature);
      continue;
    }
    ASSERT_FALSE(got);
    if (tc.wantText) {
      EXPECT_EQ(got.error().text(), tc.wantText);
      // The wrapping must not hide the cause, so callers can still recognise the original error by
      // its identity.
      if (tc.wantErr) {
        EXPECT_TRUE(Is(got.error(), tc.wantErr));
      }
    } else {
      // Plain equality, not Is: an error from the inner signer or a refusal has to arrive without
      // an added prefix.
      EXPECT_EQ(got.error(), tc.wantErr) << got.error().text();
    }
  }
}

TEST(ConfirmingSignerTest, DialogNamesTheRequestsSiteAndDocument) {
  const RequestContext root = context::Context::Background();
  // Covers the context values on their own: unset values read as empty text, and when a value is
  // set twice the later one wins, even if it is empty.
  const struct {
    const char* name;
    RequestContext ctx;
    const char* hint;
    const char* origin;
  } cases[] = {
      {"no values", root, "", ""},
      {"hint and origin", WithDocumentHint(WithOrigin(root, "https://a.example"), "contrato.pdf"),
       "contrato.pdf", "https://a.example"},
      {"origin set twice", WithOrigin(WithOrigin(root, "https://first"), "https://second"), "",
       "https://second"},
      {"hint reset to empty", WithDocumentHint(WithDocumentHint(root, "old"), ""), "", ""},
  };
  for (const auto& tc : cases) {
    auto inner = std::make_shared<recordingSigner>();
    inner->listResult = std::vector<Certificate>{{.ID = "id", .Leaf = leafNamed("Ana")}};
    inner->signResult = innerSignature;
    recordingConfirm confirm;
    // The digest is empty here, which the fake inner signer accepts; only the recorded request
    // matters to this test.
    ASSERT_TRUE(
        WithConfirmation(inner, confirm.func())->Sign(tc.ctx, "id", {}, HashFunction::kSHA256))
        << tc.name;
    ASSERT_EQ(confirm.requests.size(), 1u);
    const confirm::Request& request = confirm.requests[0];
    EXPECT_EQ(request.DocumentHint, tc.hint) << tc.name;
    EXPECT_EQ(request.Origin, tc.origin) << tc.name;
    EXPECT_EQ(request.CertificateLabel, "Ana") << tc.name;
    EXPECT_EQ(request.CertificateIssuer, "Ana") << tc.name;  // self-signed
    EXPECT_TRUE(request.CertificateNotAfter) << tc.name;
    EXPECT_THAT(request.DocumentHints, IsEmpty()) << tc.name;
  }
}

// Two certificates of one person differ in their issuer or their end.
TEST(ConfirmationRequestTest, NamesHolderIssuerAndEnd) {
  using namespace std::chrono;
  // The end has whole seconds, the precision of a certificate's time fields, so it can be compared
  // exactly after the round trip through the encoding.
  const sys_seconds end = sys_days{2031y / July / 15} + 23h + 59min + 59s;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> issuer;
    const char* shown;
  } cases[] = {
      {"issuer's last common name", {{"CN", "AC Raiz"}, {"O", "ICP"}, {"CN", "AC Final v5"}},
       "AC Final v5"},
      {"issuer without a common name", {{"C", "BR"}, {"O", "AC Sem Nome"}}, "O=AC Sem Nome,C=BR"},
  };
  for (const auto& tc : cases) {
    // The issuer's subject is what varies. A real CA certificate is issued from it so that the
    // leaf carries that name as its issuer.
    const auto ca = x509::testcerts::Issue({.subject = tc.issuer,
                                            .basicConstraints = "critical,CA:TRUE",
                                            .keyUsage = "critical,keyCertSign"});
    const auto leaf = x509::testcerts::Issue(
        {.subject = {{"CN", "ALICE DA SILVA:11111111115"}}, .notAfter = end}, &ca);
    const confirm::Request got = ConfirmationRequest({.ID = "id", .Leaf = leaf.cert});
    EXPECT_EQ(got.CertificateLabel, "ALICE DA SILVA:11111111115") << tc.name;
    // With several common names the last is shown. With none, the whole name is shown in reverse
    // order of its parts: C=BR followed by O=AC Sem Nome reads "O=AC Sem Nome,C=BR".
    EXPECT_EQ(got.CertificateIssuer, tc.shown) << tc.name;
    EXPECT_EQ(got.CertificateNotAfter, end) << tc.name;
    EXPECT_EQ(got.Origin, "") << tc.name;
    EXPECT_THAT(got.DocumentHints, IsEmpty()) << tc.name;
  }
}

TEST(ConfirmingSignerTest, ListPassesThrough) {
  auto inner = std::make_shared<recordingSigner>();
  const auto leaf = leafNamed("Ana");
  inner->listResult =
      std::vector<Certificate>{{.ID = "a", .Leaf = leaf, .Kind = "A3", .KeyProvider = "tok"}};
  recordingConfirm confirm;
  const auto signer = WithConfirmation(inner, confirm.func());

  auto listed = signer->List(context::Context::Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "a");
  EXPECT_EQ((*listed)[0].Leaf, leaf);
  EXPECT_EQ((*listed)[0].KeyProvider, "tok");

  // The same signer now has to report the new failure, so the wrapper cannot be answering from an
  // earlier listing, and the error must come back unwrapped.
  inner->listResult = Fail(innerFailure);
  auto failed = signer->List(context::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), innerFailure);
  // Covers both calls above: neither a successful nor a failed listing may ask the user.
  EXPECT_THAT(confirm.requests, IsEmpty());
}

}  // namespace
}  // namespace corvelle::signer
