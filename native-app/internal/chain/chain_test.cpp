/*
 * Exercises certificate parsing and chain building with certificates issued during the run, plus
 * bundles read from disk. Most build cases pair a hierarchy with a TestServer, compare the
 * resulting chain by DER bytes and count requests per path to tell cached answers from new
 * downloads. The server has to exist first, since its URLs go into the certificates before they
 * are signed. The remaining build tests cover the time limit, the lock over the cache and
 * concurrent callers.
 */
#include "chain/chain.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "chain/internal.h"
#include "chain/testserver.h"
#include "x509/openssl.h"
#include "x509/testcerts.h"

namespace corvelle::chain {
namespace {

using testing::TestServer;
using x509::Bytes;
using x509::CertificatePtr;
using x509::testcerts::Issue;
using x509::testcerts::Issued;
using x509::testcerts::Template;

// The CA Issuers part of an Authority Information Access extension.
std::string caIssuers(const std::vector<std::string>& urls) {
  std::string out;
  for (const std::string& url : urls) out += (out.empty() ? "" : ",") + ("caIssuers;URI:" + url);
  return out;
}

// Issues a CA signed by parent, or by itself when parent is null. `urls` state where its issuer
// can be downloaded. The decoy cases rely on two calls with one name giving different keys.
Issued makeCA(const std::string& name, const Issued* parent,
              const std::vector<std::string>& urls = {}) {
  Template tmpl;
  tmpl.subject = {{"O", "Test"}, {"CN", name}};
  tmpl.basicConstraints = "critical,CA:TRUE";
  tmpl.keyUsage = "critical,keyCertSign,cRLSign";
  tmpl.authorityInfoAccess = caIssuers(urls);
  return Issue(tmpl, parent);
}

Issued makeLeaf(const Issued* parent, const std::vector<std::string>& urls) {
  Template tmpl;
  tmpl.subject = {{"CN", "Leaf"}};
  tmpl.keyUsage = "critical,digitalSignature,nonRepudiation";
  tmpl.authorityInfoAccess = caIssuers(urls);
  return Issue(tmpl, parent);
}

std::string der(const Issued& issued) {
  return std::string(issued.cert->Der().begin(), issued.cert->Der().end());
}

std::string pem(const Issued& issued) { return x509::testcerts::PEM(*issued.cert); }

// The text is copied out before mem is freed, because BIO_get_mem_data only lends a pointer into
// the BIO's own buffer.
std::string pemBlock(const char* type, const Bytes& content) {
  std::unique_ptr<BIO, x509::OpenSSLDeleter<BIO_free>> mem(BIO_new(BIO_s_mem()));
  EXPECT_TRUE(
      PEM_write_bio(mem.get(), type, "", content.data(), static_cast<long>(content.size())));
  char* data = nullptr;
  const long length = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Chains compare by encoding; the names make a failure readable.
std::vector<Bytes> ders(const std::vector<CertificatePtr>& certs) {
  std::vector<Bytes> out;
  for (const auto& cert : certs) out.push_back(cert->Der());
  return out;
}

std::vector<std::string> names(const std::vector<CertificatePtr>& certs) {
  std::vector<std::string> out;
  for (const auto& cert : certs) out.push_back(cert->SubjectCommonName());
  return out;
}

Bytes readTestdata(const std::string& name) {
  const std::string path = std::string(CORVELLE_TESTDATA_DIR) + "/pkcs7/" + name;
  std::ifstream in(path, std::ios::binary);
  // A missing file would otherwise read as empty bytes, which the check for a bundle without
  // certificates would accept.
  EXPECT_TRUE(in) << "test data missing: " << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The content of a PEM block goes through the DER and PKCS#7 readers just as raw bytes do. DER
// reading is all or nothing: one stray byte after a good certificate loses that certificate too,
// as the PKCS#7 reader then fails on the same bytes.
TEST(ParseCertificatesTest, ReadsPEMThenDERThenPKCS7) {
  const Issued root = makeCA("Root", nullptr);
  const Issued a = makeCA("A", &root);
  const Issued b = makeCA("B", &root);
  const Bytes bundle = x509::testcerts::PKCS7Bundle({a.cert, b.cert});
  const std::string truncatedBundle(bundle.begin(), bundle.end() - 10);

  const struct {
    const char* name;
    std::string bytes;
    std::vector<CertificatePtr> want;
  } cases[] = {
      {"nothing", "", {}},
      {"HTML page", "<html><body>Not here</body></html>", {}},
      {"one DER certificate", der(a), {a.cert}},
      {"two DER certificates, both in order", der(b) + der(a), {b.cert, a.cert}},
      {"DER followed by a stray byte", der(a) + "x", {}},
      {"PEM with two certificates, only the first", pem(a) + pem(b), {a.cert}},
      {"PEM block of another type after text",
       "bundle follows\n" + pemBlock("PKCS7", bundle),
       {a.cert, b.cert}},
      {"PKCS#7 in DER", text(bundle), {a.cert, b.cert}},
      {"truncated PKCS#7", truncatedBundle, {}},
  };
  for (const auto& tc : cases) {
    const Bytes bytes(tc.bytes.begin(), tc.bytes.end());
    const auto got = parseCertificates(bytes);
    EXPECT_EQ(ders(got), ders(tc.want))
        << tc.name << ": got " << ::testing::PrintToString(names(got));
  }
}

TEST(ParseCertificatesTest, ReadsBundlesAsServedElsewhere) {
  // Three certificates of one chain in the order root, leaf, intermediate,
  // encoded in BER with indefinite lengths.
  const auto nss = parseCertificates(readTestdata("nss.p7c"));
  ASSERT_EQ(nss.size(), 3u);
  // The self-issued root is at 0, and the leaf at 1 names the intermediate at 2, which names the
  // root. The bundle's order is kept, not sorted into chain order.
  EXPECT_EQ(nss[0]->RawSubject(), nss[0]->RawIssuer());
  EXPECT_EQ(nss[2]->RawSubject(), nss[1]->RawIssuer());
  EXPECT_EQ(nss[0]->RawSubject(), nss[2]->RawIssuer());

  EXPECT_EQ(parseCertificates(readTestdata("windows.p7c")).size(), 1u);
  // A CRL and no certificates.
  EXPECT_THAT(parseCertificates(readTestdata("openssl_crl.p7c")), ::testing::IsEmpty());
}

// What one certificate hierarchy on the server should yield.
struct Scenario {
  CertificatePtr leaf;
  std::vector<CertificatePtr> want;
  // Requests per path after two Build calls of the leaf on one builder.
  std::map<std::string, int> requests;
};

TEST(BuildTest, CompletesChainsFromServersGoodAndBad) {
  const struct {
    const char* name;
    // A function rather than ready data, because the certificates must contain URLs of a server
    // that exists only once the case runs.
    std::function<Scenario(TestServer&)> setup;
  } cases[] = {
      {"each issuer through the URL of the certificate below, cached for the second call",
       [](TestServer& s) {
         const Issued root = makeCA("Root", nullptr);
         // Build goes from the leaf to /inter.cer, from Inter to /root.cer and stops at the
         // self-signed root. The second call finds both URLs in the cache.
         const Issued inter = makeCA("Inter", &root, {s.URL("/root.cer")});
         s.Serve("/root.cer", der(root));
         s.Serve("/inter.cer", der(inter));
         return Scenario{makeLeaf(&inter, {s.URL("/inter.cer")}).cert,
                         {inter.cert, root.cert},
                         {{"/inter.cer", 1}, {"/root.cer", 1}}};
       }},
      {"404 is not remembered",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         return Scenario{makeLeaf(&ca, {s.URL("/missing.cer")}).cert, {}, {{"/missing.cer", 2}}};
       }},
      {"HTML page is remembered as empty",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         // The download itself succeeds, so the empty list parsed from it is cached and the second
         // call sends nothing.
         s.Serve("/page", "<html><body>moved</body></html>");
         return Scenario{makeLeaf(&ca, {s.URL("/page")}).cert, {}, {{"/page", 1}}};
       }},
      {"body over 1 MiB is cut and remembered as empty",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         // Repeats one valid certificate until the body passes the limit. The cut leaves a partial
         // certificate at the end, which makes the DER reader give up the whole ones before it
         // too.
         std::string body;
         while (body.size() <= maxBodySize) body += der(ca);
         // If the limit fell exactly between two certificates, the cut body would parse and the
         // issuer would be found.
         EXPECT_NE(maxBodySize % der(ca).size(), 0u) << "the cut must fall inside a certificate";
         s.Serve("/big", body);
         return Scenario{makeLeaf(&ca, {s.URL("/big")}).cert, {}, {{"/big", 1}}};
       }},
      {"redirect loop gives up and is not remembered",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         s.Redirect("/loop", s.URL("/loop"));
         // The first request and 10 redirects, twice.
         return Scenario{makeLeaf(&ca, {s.URL("/loop")}).cert, {}, {{"/loop", 22}}};
       }},
      {"redirect to another scheme is not followed",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         s.Serve("/ca.cer", der(ca));
         // The refused redirect makes the download fail, so nothing is cached: /ftp is asked once
         // per call and /ca.cer never.
         s.Redirect("/ftp", "ftp://127.0.0.1/ca.cer");
         return Scenario{makeLeaf(&ca, {s.URL("/ftp")}).cert, {}, {{"/ftp", 2}, {"/ca.cer", 0}}};
       }},
      {"redirect to http is followed",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         s.Serve("/ca.cer", der(ca));
         // The cache key is /moved, the URL in the certificate, not the one the redirect led to.
         s.Redirect("/moved", s.URL("/ca.cer"));
         return Scenario{
             makeLeaf(&ca, {s.URL("/moved")}).cert, {ca.cert}, {{"/moved", 1}, {"/ca.cer", 1}}};
       }},
      {"LDAP URL skipped for the HTTP one after it",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         // The LDAP URL yields nothing and the search goes on to the next one. Only /ca.cer enters
         // the cache, which answers for it in the second call.
         s.Serve("/ca.cer", der(ca));
         return Scenario{
             makeLeaf(&ca, {"ldap://127.0.0.1/cn=CA?cACertificate", s.URL("/ca.cer")}).cert,
             {ca.cert},
             {{"/ca.cer", 1}}};
       }},
      {"candidate whose key does not verify, then the issuer at the next URL",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         // Same name as the real issuer but another key, so a match by name alone would accept it.
         // The signature check has to turn it down and send the search to the second URL.
         const Issued decoy = makeCA("CA", nullptr);
         s.Serve("/decoy.cer", der(decoy));
         s.Serve("/ca.cer", der(ca));
         return Scenario{makeLeaf(&ca, {s.URL("/decoy.cer"), s.URL("/ca.cer")}).cert,
                         {ca.cert},
                         {{"/decoy.cer", 1}, {"/ca.cer", 1}}};
       }},
      {"PEM with two certificates counts only the first",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         const Issued decoy = makeCA("CA", nullptr);
         // The decoy comes first and is the only certificate read. The list without a match is
         // cached all the same, hence one request.
         s.Serve("/ca.pem", pem(decoy) + pem(ca));
         return Scenario{makeLeaf(&ca, {s.URL("/ca.pem")}).cert, {}, {{"/ca.pem", 1}}};
       }},
      {"two DER certificates are both candidates",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         const Issued decoy = makeCA("CA", nullptr);
         s.Serve("/both.cer", der(decoy) + der(ca));
         return Scenario{makeLeaf(&ca, {s.URL("/both.cer")}).cert, {ca.cert}, {{"/both.cer", 1}}};
       }},
      {"PKCS#7 bundle serves two levels with one download",
       [](TestServer& s) {
         const Issued root = makeCA("Root", nullptr);
         const Issued inter = makeCA("Inter", &root, {s.URL("/root.cer")});
         // Root enters the pool of the Build call along with Inter, so it is found before Inter's
         // own URL is tried and /root.cer stays at 0. The second call fills its own pool from the
         // cache.
         s.Serve("/bundle.p7c", text(x509::testcerts::PKCS7Bundle({inter.cert, root.cert})));
         return Scenario{makeLeaf(&inter, {s.URL("/bundle.p7c")}).cert,
                         {inter.cert, root.cert},
                         {{"/bundle.p7c", 1}, {"/root.cer", 0}}};
       }},
      {"eight CAs above the leaf give the six nearest",
       [](TestServer& s) {
         std::vector<Issued> cas;  // cas[0] is the root, cas[7] issues the leaf
         // Issues from the top down, so that each CA can be signed by the one before it. CA8 is
         // the root and has no URL, CA7 names /ca8.cer, and so on down to CA1.
         for (int i = 8; i >= 1; --i) {
           const std::string path = "/ca" + std::to_string(i + 1) + ".cer";
           // makeCA is done with the pointer to cas.back() before push_back can move the elements.
           cas.push_back(makeCA("CA" + std::to_string(i), cas.empty() ? nullptr : &cas.back(),
                                i == 8 ? std::vector<std::string>{} : std::vector{s.URL(path)}));
           s.Serve("/ca" + std::to_string(i) + ".cer", der(cas.back()));
         }
         std::vector<CertificatePtr> want;
         // cas[7] is CA1 and cas[2] is CA6, six in all. The limit leaves out CA7 and CA8, so
         // /ca7.cer is not requested.
         for (int i = 7; i >= 2; --i) want.push_back(cas[static_cast<std::size_t>(i)].cert);
         return Scenario{makeLeaf(&cas.back(), {s.URL("/ca1.cer")}).cert,
                         want,
                         {{"/ca1.cer", 1}, {"/ca6.cer", 1}, {"/ca7.cer", 0}}};
       }},
      {"two certificates naming each other fill the chain",
       [](TestServer& s) {
         // A is signed by B's key under B's name before B exists.
         const Issued yKey = makeCA("Y", nullptr);
         Template aTmpl;
         aTmpl.subject = {{"CN", "X"}};
         aTmpl.basicConstraints = "critical,CA:TRUE";
         aTmpl.authorityInfoAccess = caIssuers({s.URL("/y.cer")});
         const Issued a = Issue(aTmpl, &yKey);
         Template bTmpl = aTmpl;
         bTmpl.subject = {{"O", "Test"}, {"CN", "Y"}};  // as yKey's, byte for byte
         // With yKey's key and subject, the new Y fits A's signature and issuer name, while its
         // own issuer is X. Neither certificate is self-signed, so only the length limit ends the
         // chain.
         bTmpl.key = yKey.key;
         bTmpl.authorityInfoAccess = caIssuers({s.URL("/x.cer")});
         const Issued b = Issue(bTmpl, &a);
         s.Serve("/x.cer", der(a));
         s.Serve("/y.cer", der(b));
         // After /x.cer and /y.cer the pool holds both certificates and answers the other four
         // steps, hence one request per path.
         return Scenario{makeLeaf(&a, {s.URL("/x.cer")}).cert,
                         {a.cert, b.cert, a.cert, b.cert, a.cert, b.cert},
                         {{"/x.cer", 1}, {"/y.cer", 1}}};
       }},
      {"SHA-1 root above a SHA-256 intermediate ends the chain",
       [](TestServer& s) {
         Template rootTmpl;
         rootTmpl.subject = {{"CN", "Old Root"}};
         rootTmpl.basicConstraints = "critical,CA:TRUE";
         // The root names its own URL, so a search that went on past it would meet the same
         // certificate again. It must still appear just once in the chain.
         rootTmpl.authorityInfoAccess = caIssuers({s.URL("/root.cer")});
         rootTmpl.digest = EVP_sha1();
         const Issued root = Issue(rootTmpl);
         const Issued inter = makeCA("Inter", &root, {s.URL("/root.cer")});
         s.Serve("/root.cer", der(root));
         s.Serve("/inter.cer", der(inter));
         return Scenario{makeLeaf(&inter, {s.URL("/inter.cer")}).cert,
                         {inter.cert, root.cert},
                         {{"/inter.cer", 1}, {"/root.cer", 1}}};
       }},
      {"leaf signed with SHA-1 has no issuer",
       [](TestServer& s) {
         const Issued ca = makeCA("CA", nullptr);
         s.Serve("/ca.cer", der(ca));
         Template tmpl;
         tmpl.authorityInfoAccess = caIssuers({s.URL("/ca.cer")});
         // The right issuer is downloaded and cached, hence one request, but it is not accepted
         // for a SHA-1 signature.
         tmpl.digest = EVP_sha1();
         return Scenario{Issue(tmpl, &ca).cert, {}, {{"/ca.cer", 1}}};
       }},
      {"leaf without URLs",
       [](TestServer&) {
         const Issued ca = makeCA("CA", nullptr);
         return Scenario{makeLeaf(&ca, {}).cert, {}, {}};
       }},
      {"self-signed CA as leaf downloads nothing",
       [](TestServer& s) {
         // Build tests for self-signing before it looks for an issuer, so the URL in this
         // certificate is not used.
         return Scenario{
             makeCA("Root", nullptr, {s.URL("/root.cer")}).cert, {}, {{"/root.cer", 0}}};
       }},
      {"self-issued end-entity certificate",
       [](TestServer&) {
         return Scenario{makeLeaf(nullptr, {}).cert, {}, {}};
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer server;
    const Scenario scenario = tc.setup(server);
    // A new builder starts with an empty cache; both calls below share it, which is what the
    // request counts measure.
    auto builder = NewBuilder(HTTPFetcher(DefaultHTTPClient()));
    for (int call = 1; call <= 2; ++call) {
      const Chain got = builder->Build(context::Context::Background(), scenario.leaf);
      EXPECT_EQ(ders(got), ders(scenario.want))
          << "call " << call << ": got " << ::testing::PrintToString(names(got));
    }
    for (const auto& [path, want] : scenario.requests) {
      // Only listed paths are checked, and one listed with 0 must not have been requested at all.
      EXPECT_EQ(server.Requests(path), want) << path;
    }
  }
}

TEST(BuildTest, GivesUpOnAServerThatNeverAnswers) {
  TestServer server;
  const Issued ca = makeCA("CA", nullptr);
  server.Hang("/slow.cer");
  server.Serve("/ca.cer", der(ca));
  // The slow URL comes first, so the issuer behind the second one is found only if a timeout
  // counts as an ordinary failed download.
  const Issued leaf = makeLeaf(&ca, {server.URL("/slow.cer"), server.URL("/ca.cer")});
  auto builder = NewBuilder(HTTPFetcher(DefaultHTTPClient()));

  const auto start = std::chrono::steady_clock::now();
  const Chain got = builder->Build(context::Context::Background(), leaf.cert);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(ders(got), ders({ca.cert}));
  // The client's limit is 5 seconds; the bounds only tell a limit that works
  // from none at all.
  EXPECT_GE(elapsed, std::chrono::seconds(4));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// The fetcher makes the slow download wait until the fast build is done. If Build held the cache
// lock while downloading, the fast build would block, the 10-second wait would run out and
// fastFinishedFirst would stay false. The time limit turns a deadlock into a failed check.
TEST(BuildTest, DownloadsHoldNoLockOverTheCache) {
  const Issued ca = makeCA("CA", nullptr);
  const Issued slowLeaf = makeLeaf(&ca, {"http://slow/ca.cer"});
  const Issued fastLeaf = makeLeaf(&ca, {"http://fast/ca.cer"});
  std::promise<void> slowStarted;
  std::promise<void> fastDone;
  std::shared_future<void> fastDoneFuture = fastDone.get_future().share();
  bool fastFinishedFirst = false;
  auto builder = NewBuilder([&](const context::Context&, const std::string& url) -> Result<Bytes> {
    if (url == "http://slow/ca.cer") {
      // A promise can be set only once. That holds because the slow build asks for this URL once
      // and then stops at the self-signed CA.
      slowStarted.set_value();
      fastFinishedFirst =
          fastDoneFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    return ca.cert->Der();
  });

  std::thread slow(
      [&] { EXPECT_EQ(builder->Build(context::Context::Background(), slowLeaf.cert).size(), 1u); });
  // Without this wait the fast build could finish before the slow download began, and the two
  // would never overlap.
  slowStarted.get_future().wait();
  EXPECT_EQ(builder->Build(context::Context::Background(), fastLeaf.cert).size(), 1u);
  fastDone.set_value();
  slow.join();
  EXPECT_TRUE(fastFinishedFirst);
}

TEST(BuildTest, OneBuilderServesManyThreads) {
  TestServer server;
  const Issued root = makeCA("Root", nullptr);
  const Issued inter = makeCA("Inter", &root, {server.URL("/root.cer")});
  server.Serve("/root.cer", der(root));
  server.Serve("/inter.cer", der(inter));
  std::vector<CertificatePtr> leaves;
  for (int i = 0; i < 4; ++i) leaves.push_back(makeLeaf(&inter, {server.URL("/inter.cer")}).cert);
  auto builder = NewBuilder(HTTPFetcher(DefaultHTTPClient()));

  std::vector<std::thread> threads;
  // One slot per thread, created before the threads start, so each appends to its own vector
  // without a lock. They are read only after every thread has been joined.
  std::vector<std::vector<Chain>> results(6);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        results[t].push_back(
            builder->Build(context::Context::Background(),
                           leaves[(t + static_cast<std::size_t>(i)) % leaves.size()]));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& chains : results) {
    for (const Chain& chain : chains) EXPECT_EQ(ders(chain), ders({inter.cert, root.cert}));
  }
  // Concurrent first calls may each download; after that the cache answers.
  EXPECT_LE(server.Requests("/inter.cer"), static_cast<int>(results.size()));
}

}  // namespace
}  // namespace corvelle::chain
