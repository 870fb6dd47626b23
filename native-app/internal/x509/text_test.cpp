/*
 * Checks the name and time texts against literal expected strings. The name tests issue real
 * certificates from templates and read the names back through SubjectText and IssuerText, so the
 * encoding of the attributes is covered along with the formatting. TimeText is called directly
 * with fixed times.
 */
#include "x509/text.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "x509/testcerts.h"

namespace corvelle::x509 {
namespace {

using namespace std::chrono;

// The attributes are mostly listed in an order that differs from the wanted text, so a renderer
// that kept the encoding order would fail. In the hexadecimal results the first byte is the string
// tag, 0c for UTF8String or 13 for PrintableString, and the second is the length in bytes: "Ação"
// has four characters but length 06.
TEST(NameTextTest, RendersNamesAsTheListingShowsThem) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attributes;  // in encoding order
    const char* want;
  } cases[] = {
      {"standard types in fixed order, same type joined by plus",
       {{"C", "AA"}, {"O", "Org"}, {"OU", "A"}, {"OU", "B"}, {"CN", "Name:123"}},
       "CN=Name:123,OU=A+OU=B,O=Org,C=AA"},
      {"all nine types reordered",
       {{"C", "BR"},
        {"ST", "SP"},
        {"L", "Sao Paulo"},
        {"street", "Rua 1"},
        {"postalCode", "01000-000"},
        {"O", "Org"},
        {"OU", "Unit"},
        {"CN", "Ana"},
        {"serialNumber", "123"}},
       "SERIALNUMBER=123,CN=Ana,OU=Unit,O=Org,POSTALCODE=01000-000,STREET=Rua 1,L=Sao Paulo,"
       "ST=SP,C=BR"},
      {"comma in a common name", {{"CN", "Silva, Ana"}}, "CN=Silva\\, Ana"},
      {"e-mail attribute after C, re-encoded as UTF8String",
       {{"C", "BR"}, {"emailAddress", "ana@example.com"}, {"CN", "Ana"}},
       "CN=Ana,C=BR,1.2.840.113549.1.9.1=#0c0f616e61406578616d706c652e636f6d"},
      {"two CNs and two serial numbers keep the later",
       {{"serialNumber", "1"}, {"CN", "First"}, {"serialNumber", "2"}, {"CN", "Second"}},
       "SERIALNUMBER=2,CN=Second"},
      {"spaces at the edges and a leading number sign",
       {{"CN", " padded "}, {"O", "#1 a#b"}, {"OU", "in side"}},
       "CN=\\ padded\\ ,OU=in side,O=\\#1 a#b"},
      {"every other special character",
       {{"CN", "a+b\"c\\d<e>f;g=h"}},
       "CN=a\\+b\\\"c\\\\d\\<e\\>f\\;g=h"},
      {"non-ASCII standard value unchanged", {{"CN", "José"}}, "CN=José"},
      {"other attributes latest first, PrintableString when the characters allow",
       {{"2.5.4.12", "Dr."}, {"CN", "Ana"}, {"1.2.3.4", "Ação"}},
       "CN=Ana,1.2.3.4=#0c0641c3a7c3a36f,2.5.4.12=#130344722e"},
      {"empty name", {}, ""},
  };
  // A new certificate is issued for each row, so no attributes carry over from the row before.
  for (const auto& tc : cases) {
    testcerts::Template tmpl;
    tmpl.subject = tc.attributes;
    const auto cert = testcerts::Issue(tmpl).cert;
    EXPECT_EQ(SubjectText(*cert), tc.want) << tc.name;
  }
}

// Gives the issuer and the leaf different subjects, so mixing up the two accessors would show. The
// issuer's name also has to be reordered and its comma escaped, which shows that IssuerText
// follows the same rules as SubjectText.
TEST(NameTextTest, IssuerIsTheIssuingCertificatesSubject) {
  testcerts::Template caTmpl;
  caTmpl.subject = {{"C", "BR"}, {"O", "Corp"}, {"CN", "Root, CA"}};
  caTmpl.basicConstraints = "critical,CA:TRUE";
  const auto ca = testcerts::Issue(caTmpl);
  testcerts::Template leafTmpl;
  leafTmpl.subject = {{"CN", "Leaf"}};
  // Passing the CA makes it the issuer of this certificate.
  const auto leaf = testcerts::Issue(leafTmpl, &ca);

  EXPECT_EQ(IssuerText(*leaf.cert), "CN=Root\\, CA,O=Corp,C=BR");
  EXPECT_EQ(SubjectText(*leaf.cert), "CN=Leaf");
}

// The first time is the last second of a day, where rounding to the wrong day would show. The
// second needs zero padding in the year and in the other fields.
TEST(TimeTextTest, WholeSecondsInUTC) {
  const struct {
    sys_seconds t;
    const char* want;
  } cases[] = {
      {sys_days{2031y / July / 15} + 23h + 59min + 59s, "2031-07-15T23:59:59Z"},
      {sys_days{99y / February / 3} + 4h + 5min + 6s, "0099-02-03T04:05:06Z"},
  };
  for (const auto& tc : cases) EXPECT_EQ(TimeText(tc.t), tc.want);
}

}  // namespace
}  // namespace corvelle::x509
