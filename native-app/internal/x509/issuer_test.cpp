/*
 * Exercises isIssuerOf and isSelfSigned with real signatures made by testcerts::Issue. A table
 * starts from a sound CA and leaf and changes one aspect of either, so a refusal can be traced to
 * that change. The other tests vary the key or the name while the rest stays the same, and ask
 * whether certificates pass as their own issuer.
 */
#include "x509/issuer.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "x509/testcerts.h"

namespace corvelle::x509 {
namespace {

using testcerts::Issue;
using testcerts::Issued;
using testcerts::Template;

// Leaves the key null, so each Issue call makes a new one. Two certificates from the same `cn`
// therefore share their subject bytes but not their key.
Template caTemplate(const std::string& cn = "CA") {
  Template tmpl;
  tmpl.subject = {{"O", "Org"}, {"CN", cn}};
  tmpl.basicConstraints = "critical,CA:TRUE";
  tmpl.keyUsage = "critical,keyCertSign,cRLSign";
  return tmpl;
}

// A version 3 certificate without basic constraints and without keyCertSign, which is barred from
// issuing on both counts.
Template leafTemplate() {
  Template tmpl;
  tmpl.subject = {{"CN", "Leaf"}};
  tmpl.keyUsage = "critical,digitalSignature";
  return tmpl;
}

// An empty function means the template is used unchanged. The hash that isIssuerOf judges is the
// one in the child's template, since that is what the candidate signs the child with; the
// candidate's own digest only affects its self-signature.
TEST(IsIssuerOfTest, DecidesByNameConstraintsKeyAndHash) {
  const struct {
    const char* name;
    // Changes the candidate's template; the candidate is self-signed.
    std::function<void(Template&)> candidate;
    // Changes how the candidate signs the child.
    std::function<void(Template&)> child;
    bool want;
  } cases[] = {
      {"P-256 CA", {}, {}, true},
      {"RSA CA", [](Template& t) { t.key = testcerts::NewRSAKey(1024); }, {}, true},
      {"Ed25519 CA",
       [](Template& t) {
         t.key = testcerts::NewKey("ED25519");
         // Ed25519 takes no separate hash, and signing with one would fail. The child's template
         // needs the same null, as this key signs it too.
         t.digest = nullptr;
       },
       [](Template& t) { t.digest = nullptr; }, true},
      {"SHA-512 signature", {}, [](Template& t) { t.digest = EVP_sha512(); }, true},
      {"key usage keyCertSign alone", [](Template& t) { t.keyUsage = "keyCertSign"; }, {}, true},
      {"version 1 without extensions",
       [](Template& t) {
         // The demand for basic constraints applies to version 3 only, and absent key usage
         // restricts nothing, so this old form still passes.
         t.version = 1;
         t.basicConstraints.clear();
         t.keyUsage.clear();
       },
       {},
       true},
      {"version 3 without basic constraints",
       [](Template& t) { t.basicConstraints.clear(); },
       {},
       false},
      {"cA false", [](Template& t) { t.basicConstraints = "critical,CA:FALSE"; }, {}, false},
      {"key usage without keyCertSign",
       [](Template& t) { t.keyUsage = "critical,digitalSignature,cRLSign"; },
       {},
       false},
      {"unsupported key algorithm",
       [](Template& t) {
         // The signature itself is genuine. The refusal comes from keyAlgorithm, which has no case
         // for this key and reports kUnknown.
         t.key = testcerts::NewKey("ED448");
         t.digest = nullptr;
       },
       [](Template& t) { t.digest = nullptr; }, false},
      {"SHA-1 signature", {}, [](Template& t) { t.digest = EVP_sha1(); }, false},
      {"MD5 signature", [](Template& t) { t.key = testcerts::NewRSAKey(1024); },
       [](Template& t) { t.digest = EVP_md5(); }, false},
  };
  for (const auto& tc : cases) {
    Template candidateTmpl = caTemplate();
    // Calling an empty std::function throws, so the unchanged case has to be skipped.
    if (tc.candidate) tc.candidate(candidateTmpl);
    const Issued candidate = Issue(candidateTmpl);
    Template childTmpl = leafTemplate();
    if (tc.child) tc.child(childTmpl);
    // The child takes its issuer name and signature from the candidate, so both match in every row
    // and `want` depends on the remaining rules alone.
    const Issued child = Issue(childTmpl, &candidate);
    EXPECT_EQ(isIssuerOf(*child.cert, *candidate.cert), tc.want) << tc.name;
  }
}

TEST(IsIssuerOfTest, RefusesAnotherKeyOrAnotherNameSpelling) {
  const Issued ca = Issue(caTemplate("CA"));
  const Issued child = Issue(leafTemplate(), &ca);
  // Establishes that the pair passes; without it the refusals below could have some other cause.
  ASSERT_TRUE(isIssuerOf(*child.cert, *ca.cert));

  // Same subject, other key: the name matches but the signature does not.
  const Issued otherKey = Issue(caTemplate("CA"));
  EXPECT_FALSE(isIssuerOf(*child.cert, *otherKey.cert));

  // Same key, subject differing only in case: names are compared as bytes.
  Template sameKeyTmpl = caTemplate("ca");
  // With the key shared, the child's signature would verify under this certificate as well, which
  // leaves the spelling of the name as the only ground for refusal.
  sameKeyTmpl.key = ca.key;
  const Issued otherCase = Issue(sameKeyTmpl);
  EXPECT_FALSE(isIssuerOf(*child.cert, *otherCase.cert));

  // The child is no candidate for its issuer.
  EXPECT_FALSE(isIssuerOf(*ca.cert, *child.cert));
}

TEST(IsSelfSignedTest, OnlyCertificatesThatMayIssueThemselves) {
  const Issued root = Issue(caTemplate());
  EXPECT_TRUE(isSelfSigned(*root.cert));

  // Fails at the first comparison: the issuer is the root's name and the subject is "Leaf".
  EXPECT_FALSE(isSelfSigned(*Issue(leafTemplate(), &root).cert));

  // Self-issued end-entity certificate, like the throw-away test certificate.
  EXPECT_FALSE(isSelfSigned(*Issue(leafTemplate()).cert));

  Template sha1Root = caTemplate();
  // Here the digest is that of the root's own signature, so a certificate that may issue others is
  // still refused for its hash.
  sha1Root.digest = EVP_sha1();
  EXPECT_FALSE(isSelfSigned(*Issue(sha1Root).cert));
}

}  // namespace
}  // namespace corvelle::x509
