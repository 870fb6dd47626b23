// A CERT answer too large for a frame, cut as the page would want it: the
// chains first, then the identities at the end of the list, never a frame
// the channel refuses.
#include "certfit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnose.h"
#include "host.h"
#include "io/io.h"
#include "messaging/base64.h"
#include "messaging/json.h"
#include "requestlog.h"
#include "testwire.h"
#include "x509/testcerts.h"

namespace corvelle::app {
namespace {

using messaging::CertificateInfo;
using messaging::Response;

// An identity whose certificate and chain take about the given room in the
// answer.
CertificateInfo sized(std::string subject, std::size_t certificate, std::vector<std::size_t> chain = {}) {
  CertificateInfo info;
  // ID takes its copy before the next line moves subject away; in the other order it would read a
  // moved-from string.
  info.ID = subject;
  info.Subject = std::move(subject);
  info.Kind = "A1";
  // Certificate and chain are filled with plain letters, which JSON does not escape, so each byte
  // asked for is one byte of the encoded answer.
  info.CertificateDER = std::string(certificate, 'A');
  for (std::size_t size : chain) info.ChainDER.push_back(std::string(size, 'B'));
  return info;
}

Response answer(std::vector<CertificateInfo> certs) {
  Response resp;
  resp.Nonce = "n";
  resp.API = "1.0";
  resp.Result = "ok";
  resp.Certificates = std::move(certs);
  return resp;
}

std::vector<std::string> subjects(const std::vector<CertificateInfo>& certs) {
  std::vector<std::string> out;
  for (const CertificateInfo& c : certs) out.push_back(c.Subject);
  return out;
}

TEST(FitToFrameTest, ChainsLargestFirstThenIdentitiesFromTheEnd) {
  constexpr std::size_t KiB = 1024;
  // fitToFrame runs with its default limit of 524288 bytes, 512 KiB. In the second case the answer
  // takes 150 + 220 + 200 = 570 KiB; b's chain totals 120 KiB over two issuers and so goes before
  // c's single one of 100, leaving 450. In the third, 700 KiB falls to 550 without b's chain and
  // to 420 without a's, so c keeps its own.
  const struct {
    const char* name;
    std::vector<CertificateInfo> certs;
    std::vector<std::string> chainsLeftOut;
    std::vector<std::string> kept;  // every identity kept has the others' chains
  } cases[] = {
      {"fits", {sized("a", 100 * KiB, {100 * KiB}), sized("b", 100 * KiB)}, {}, {"a", "b"}},
      {"the largest chain is enough",
       {sized("a", 100 * KiB, {50 * KiB}), sized("b", 100 * KiB, {60 * KiB, 60 * KiB}),
        sized("c", 100 * KiB, {100 * KiB})},
       {"b"},
       {"a", "b", "c"}},
      {"chains by size until it fits",
       {sized("a", 100 * KiB, {130 * KiB}), sized("b", 100 * KiB, {150 * KiB}), sized("c", 100 * KiB, {120 * KiB})},
       {"b", "a"},
       {"a", "b", "c"}},
      // An accountant's list: twelve identities of 49 KiB, each with its chain.
      {"every chain, then the identities beyond what fits",
       [] {
         // Twelve times 52 KiB is 624 KiB, and 588 without chains. Dropping l and k leaves ten
         // times 49, 490 KiB, which fits. The chains are equal in size, so they are named in list
         // order, k and l among them although those identities go as well.
         std::vector<CertificateInfo> certs;
         for (char c = 'a'; c < 'a' + 12; ++c) certs.push_back(sized(std::string(1, c), 49 * KiB, {3 * KiB}));
         return certs;
       }(),
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"one identity larger than a frame", {sized("a", 600 * KiB)}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp = answer(c.certs);
    const leftOut dropped = fitToFrame(resp);
    EXPECT_EQ(dropped.chainsOf, c.chainsLeftOut);
    EXPECT_EQ(subjects(resp.Certificates), c.kept);
    // Identities are popped from the back, so the expected names run backwards from the last: l,
    // then k for the twelve.
    std::vector<std::string> gone(c.certs.size() - c.kept.size());
    for (std::size_t i = 0; i < gone.size(); ++i) gone[i] = c.certs[c.certs.size() - 1 - i].Subject;
    EXPECT_EQ(dropped.identities, gone);
    const std::string json = messaging::json::Marshal(resp);
    EXPECT_LE(json.size(), messaging::maxMessageSize);
    EXPECT_TRUE(nlohmann::json::accept(json));
    // Nothing was left out that would have fitted.
    if (!dropped.identities.empty() && !resp.Certificates.empty()) {
      // What is kept is a prefix of the case's list, so its size is the index of the first
      // identity dropped. Put back without its chain, in its smallest form, it has to overflow the
      // frame: eleven times 49 is 539 KiB.
      resp.Certificates.push_back(c.certs[resp.Certificates.size()]);
      resp.Certificates.back().ChainDER.clear();
      EXPECT_GT(messaging::json::Marshal(resp).size(), messaging::maxMessageSize);
    }
  }
}

// Whatever the key store lists, the page gets an answer it can read.
TEST(FitToFrameTest, LargeListingIsAnsweredInOneFrame) {
  auto root = x509::testcerts::Issue(
      {.subject = {{"CN", "Raiz"}}, .basicConstraints = "critical,CA:TRUE", .keyUsage = "keyCertSign"});
  // Each identity's chain about two fifths of a frame: two fit, three do not.
  const std::size_t issuerSize = messaging::EncodeBase64(root.cert->Der()).size() + 3;  // quotes and comma
  const std::size_t issuers = messaging::maxMessageSize * 2 / 5 / issuerSize;
  std::vector<signer::Certificate> listed;
  for (std::size_t i = 0; i < 3; ++i) {
    auto leaf = x509::testcerts::Issue({.subject = {{"CN", "Cliente " + std::to_string(i)}}}, &root);
    // Each chain is 5 issuers longer than the one before, which makes the last the largest and the
    // one to go. With equal chains the stable order would take the first instead. The same root is
    // repeated, since only the size matters here.
    listed.push_back({.ID = std::to_string(i),
                      .Leaf = leaf.cert,
                      .Chain = std::vector<x509::CertificatePtr>(issuers + 5 * i, root.cert),
                      .Kind = "A1",
                      .KeyProvider = ""});
  }
  // Answers List with the prepared identities. Sign just fails, since the test sends no signing
  // request.
  struct lister : signer::Signer {
    std::vector<signer::Certificate> certs;
    Result<std::vector<signer::Certificate>> List(const signer::RequestContext&) const override { return certs; }
    Result<x509::Bytes> Sign(const signer::RequestContext&, std::string_view, std::span<const std::uint8_t>,
                             signer::HashFunction) const override {
      return Fail(signer::ErrCertificateNotFound);
    }
  };
  auto store = std::make_shared<lister>();
  store->certs = listed;
  io::MemoryReader in(testwire::request({{"type", "CERT"}, {"nonce", "n1"}, {"origin", "https://a.example"}}));
  io::MemoryWriter out;
  EXPECT_EQ(run(in, out, store, {}, {}), io::kEOF);
  const std::vector<nlohmann::json> answers = testwire::answers(out.data());
  // Stops the test on any other count, since answers[0] would read past the end of an empty
  // vector.
  ASSERT_EQ(answers.size(), 1u);
  const nlohmann::json& got = answers[0];
  EXPECT_EQ(got["result"], "ok");
  ASSERT_EQ(got["certificates"].size(), 3u);
  // The largest chain went; the other two fit beside the three leaves.
  EXPECT_LE(out.data().size(), messaging::maxMessageSize + 4);
  // A cleared chain is missing from the JSON as a key, not sent as an empty array.
  EXPECT_TRUE(got["certificates"][0].contains("chain_der"));
  EXPECT_TRUE(got["certificates"][1].contains("chain_der"));
  EXPECT_FALSE(got["certificates"][2].contains("chain_der"));
}

TEST(FitToFrameTest, DiagnosisNamesWhatTheAnswerLeavesOut) {
  const leftOut answer{.chainsOf = {"CN=Ana"}, .identities = {"CN=Bia", "CN=Cris"}};
  const std::string text =
      diagnosisText(signer::KeyStoreReport{}, confirm::DialogCheck{}, true, std::chrono::sys_seconds{}, answer);
  EXPECT_NE(text.find("aviso: certificado \"CN=Ana\": enviado a pagina sem a cadeia de certificacao, para a "
                      "resposta caber em 524288 bytes\n"),
            std::string::npos)
      << text;
  for (const char* subject : {"CN=Bia", "CN=Cris"}) {
    EXPECT_NE(text.find(fmt::format("aviso: certificado \"{}\": deixado de fora da resposta a pagina, que passaria "
                                    "de 524288 bytes\n",
                                    subject)),
              std::string::npos)
        << text;
  }
}

TEST(FitToFrameTest, RequestLogCountsWhatWasLeftOut) {
  messaging::Request req;
  req.Type = "CERT";
  req.Nonce = "n";
  req.Origin = "https://a.example";
  const Response resp = answer({sized("CN=Ana", 10)});
  // The numbers differ by source: one certificate in resp, two subjects in chainsOf, one in
  // identities.
  const std::string line = logLine(req, resp, 1, leftOut{.chainsOf = {"CN=Ana", "CN=Bia"}, .identities = {"CN=Cris"}});
  EXPECT_NE(line.find(" certificates=1 left_out_chains=2 left_out_certificates=1"), std::string::npos) << line;
  // Ana is both in the answer and among the chains left out, so finding it here would mean a
  // subject had reached the log.
  EXPECT_EQ(line.find("Ana"), std::string::npos) << line;
  // With nothing left out the fields are absent, not written as zero.
  EXPECT_EQ(logLine(req, resp, 1).find("left_out"), std::string::npos);
}

}  // namespace
}  // namespace corvelle::app
