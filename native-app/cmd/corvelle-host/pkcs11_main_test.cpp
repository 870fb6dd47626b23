// The Linux host as the browser starts it, in normal mode, over real
// tokens: SoftHSM registered with p11-kit and an NSS database in a
// temporary home, with a fake zenity that approves every signature and
// types the PIN.
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "messaging/base64.h"
#include "messaging/endian.h"
#include "pkcs11/testtokens.h"
#include "signer/certinfo.h"
#include "testutil/process.h"
#include "testwire.h"
#include "x509/testcerts.h"

namespace corvelle {
namespace {

using json = nlohmann::json;
using x509::testcerts::Issued;

constexpr const char* kToken = "Token A3";
constexpr const char* kPIN = "1234";
const std::string kOrigin = "https://assinar.example";

using testwire::answers;
using testwire::request;
using testwire::sha256;
using testwire::verifies;

Issued identity(const std::string& name, x509::testcerts::Key key = nullptr) {
  x509::testcerts::Template t;
  t.subject = {{"CN", name}};
  t.keyUsage = "critical,digitalSignature,nonRepudiation";
  t.key = std::move(key);
  return x509::testcerts::Issue(t);
}

// A fake zenity first on PATH: it records its arguments, answers a PIN
// entry with the PIN, and exits with the code the dialog code gives for OK.
class ZenityDesk {
 public:
  ZenityDesk() {
    std::filesystem::create_directories(bin_.path());
    testutil::WriteFile(bin_.path() + "/zenity", R"sh(#!/bin/sh
printf '%s\n' "$*" >> ")sh" + log() + R"sh("
case " $* " in
  *" --entry "*) printf '%s\n' ")sh" + kPIN + R"sh(" ;;
esac
exit "$ZENITY_OK"
)sh",
                        0755);
  }

  testutil::ProcessResult run(const std::string& input) const {
    testutil::ProcessSpec spec{.argv = {CORVELLE_HOST_PATH}, .input = input};
    spec.holdInputUntil = testutil::UntilEveryFrameAnswered(input);
    spec.env = tokens.env();
    spec.env["PATH"] = bin_.path() + ":" + std::getenv("PATH");
    spec.unset = {"CORVELLE_TEST_SIGNER", "CORVELLE_KEYCHAIN_DIR"};
    return testutil::RunProcess(spec);
  }

  // How many zenity dialogs of each kind were shown.
  int count(const std::string& option) const {
    if (!std::filesystem::exists(log())) return 0;
    const std::string all = testutil::ReadFile(log());
    int n = 0;
    for (std::size_t at = 0; (at = all.find(option, at)) != std::string::npos; at += option.size()) ++n;
    return n;
  }

  pkcs11::testtokens::Fixture tokens;

 private:
  std::string log() const { return bin_.path() + "/zenity.log"; }
  testutil::TempDir bin_;
};

json signRequest(const std::string& certID, const x509::Bytes& digest) {
  return {{"type", "SIGN"},
          {"nonce", "s"},
          {"origin", kOrigin},
          {"cert_id", certID},
          {"hash", messaging::EncodeBase64(digest)},
          {"hash_algorithm", "SHA-256"}};
}

TEST(HostPKCS11Test, ListsAndSignsWithTokenAndDatabaseIdentities) {
  ZenityDesk desk;
  const Issued rsa = identity("Cartao RSA", x509::testcerts::NewRSAKey());
  const Issued always = identity("Cartao sempre autentica");
  const Issued nss = identity("Importado no navegador");
  desk.tokens.InitToken(kToken, kPIN);
  desk.tokens.ImportIdentity(kToken, kPIN, rsa, "01");
  desk.tokens.ImportIdentity(kToken, kPIN, always, "02", {.alwaysAuthenticate = true});
  desk.tokens.CreateNSSDatabase();
  desk.tokens.ImportNSSIdentity(nss);

  testutil::ProcessResult r = desk.run(request({{"type", "CERT"}, {"nonce", "c"}, {"origin", kOrigin}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<json> got = answers(r.out);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["result"], "ok") << got[0].dump();
  std::map<std::string, json> listed;  // by subject common name
  for (const json& cert : got[0]["certificates"]) listed[cert["subject"].get<std::string>()] = cert;
  ASSERT_EQ(listed.size(), 3u) << got[0].dump();
  const json& rsaCert = listed["CN=Cartao RSA"];
  const json& alwaysCert = listed["CN=Cartao sempre autentica"];
  const json& nssCert = listed["CN=Importado no navegador"];
  EXPECT_EQ(rsaCert["kind"], "A3");
  EXPECT_TRUE(rsaCert["key_provider"].get<std::string>().starts_with("pkcs11:model=SoftHSM%20v2;"));
  EXPECT_EQ(nssCert["kind"], "A1");
  EXPECT_FALSE(nssCert.contains("key_provider"));

  // One process for several requests, as a page keeps its port open: each
  // request asks for the PIN again, a batch asks once for all its items.
  std::vector<x509::Bytes> digests;
  std::vector<json> items;
  for (int i = 0; i < 3; ++i) {
    digests.push_back(sha256("documento " + std::to_string(i)));
    items.push_back({{"hash", messaging::EncodeBase64(digests.back())},
                     {"hash_algorithm", "SHA-256"},
                     {"document_hint", "documento " + std::to_string(i) + ".pdf"}});
  }
  const x509::Bytes digest = sha256("contrato");
  r = desk.run(request(signRequest(rsaCert["id"], digest)) +
               request({{"type", "SIGN_BATCH"},
                        {"nonce", "b"},
                        {"origin", kOrigin},
                        {"cert_id", alwaysCert["id"]},
                        {"items", items}}) +
               request(signRequest(nssCert["id"], digest)) + request(signRequest(rsaCert["id"], digest)));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  got = answers(r.out);
  ASSERT_EQ(got.size(), 4u);
  ASSERT_EQ(got[0]["result"], "ok") << got[0].dump();
  EXPECT_TRUE(verifies(rsaCert["certificate_der"], digest, got[0]["signature"]));
  ASSERT_EQ(got[1]["result"], "ok") << got[1].dump();
  ASSERT_EQ(got[1]["signatures"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(got[1]["signatures"][i]["result"], "ok") << got[1].dump();
    EXPECT_TRUE(verifies(alwaysCert["certificate_der"], digests[i], got[1]["signatures"][i]["signature"]))
        << i;
  }
  ASSERT_EQ(got[2]["result"], "ok") << got[2].dump();
  EXPECT_TRUE(verifies(nssCert["certificate_der"], digest, got[2]["signature"]));
  ASSERT_EQ(got[3]["result"], "ok") << got[3].dump();
  EXPECT_EQ(desk.count("--question"), 4);
  // The token's login for each SIGN and for the batch, and the key's own
  // PIN for every signature of the batch, naming its document.
  EXPECT_EQ(desk.count("--entry"), 6);
  EXPECT_EQ(desk.count("O token pede o PIN para esta assinatura"), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(desk.count("Documento: documento " + std::to_string(i) + ".pdf"), 1);
}

// Two tokens as a person may hold them: the one found first has only BOB's
// certificate and another PIN; the other has ALICE's and BOB's keys and
// certificates, all under one CKA_ID. Each signature is made with the
// approved certificate's own key, and only that token's PIN is asked.
TEST(HostPKCS11Test, SignsWithTheApprovedCertificatesKeyOnTheTokenThatHoldsIt) {
  ZenityDesk desk;
  const Issued alice = identity("ALICE", x509::testcerts::NewRSAKey());
  const Issued bob = identity("BOB", x509::testcerts::NewRSAKey());
  desk.tokens.InitToken("um", kPIN);
  desk.tokens.InitToken("dois", kPIN);
  const std::vector<std::string> order = desk.tokens.SearchOrder();
  ASSERT_EQ(order.size(), 2u);
  const std::string& certOnly = order[0];
  const std::string& realKey = order[1];
  desk.tokens.WriteCertificate(certOnly, kPIN, *bob.cert, "01");
  desk.tokens.ImportIdentity(realKey, kPIN, alice, "01");
  desk.tokens.ImportIdentity(realKey, kPIN, bob, "01", {.publicKey = true});

  const std::string aliceID = signer::FingerprintID(*alice.cert);
  const std::string bobID = signer::FingerprintID(*bob.cert);
  const x509::Bytes digest = sha256("contrato");
  testutil::ProcessResult r =
      desk.run(request(signRequest(aliceID, digest)) + request(signRequest(bobID, digest)));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<json> got = answers(r.out);
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(got[i]["result"], "ok") << got[i].dump();
    const Issued& signer = i == 0 ? alice : bob;
    EXPECT_TRUE(verifies(messaging::EncodeBase64(signer.cert->Der()), digest, got[i]["signature"])) << i;
  }
  EXPECT_EQ(desk.count("--entry"), 2);
  EXPECT_EQ(desk.count("Token: " + realKey), 2);
  EXPECT_EQ(desk.count("Token: " + certOnly), 0);
}

}  // namespace
}  // namespace corvelle
