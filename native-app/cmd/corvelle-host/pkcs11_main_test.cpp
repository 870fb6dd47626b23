// The Linux host as the browser starts it, in normal mode, over real
// tokens: SoftHSM registered with p11-kit and an NSS database in a
// temporary home, with a fake dialog that approves every signature and
// types the PIN.
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include "messaging/base64.h"
#include "messaging/endian.h"
#include "pkcs11/guard.h"
#include "pkcs11/pkcs11.h"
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

// A fake dialog beside a copy of the host: it records each request, answers
// a PIN prompt with the PIN, and approves every signature.
class DialogDesk {
 public:
  DialogDesk() {
    host_ = testwire::hostIn(bin_.path(), CORVELLE_HOST_PATH);
    testwire::writeDialog(bin_.path(), R"sh(request=$(cat)
printf '%s\n' "$request" >> ")sh" + log() + R"sh("
case $request in
  "mode 3
pin"*) printf 'pin %s\n%s' ")sh" + std::to_string(std::string_view(kPIN).size()) + "\" \"" + kPIN + R"sh(" ;;
  *) echo sign ;;
esac
)sh");
  }

  testutil::ProcessResult run(const std::string& input) const {
    testutil::ProcessSpec s = spec();
    s.input = input;
    s.holdInputUntil = testutil::UntilEveryFrameAnswered(input);
    return testutil::RunProcess(s);
  }

  // The host as the browser starts it, with these tokens and this dialog.
  testutil::ProcessSpec spec() const {
    testutil::ProcessSpec spec{.argv = {host_}};
    spec.env = tokens.env();
    spec.env["PATH"] = bin_.path() + ":" + std::getenv("PATH");
    spec.unset = {"CORVELLE_TEST_SIGNER", "CORVELLE_KEYCHAIN_DIR"};
    return spec;
  }

  // How many dialogs held this text in their requests.
  int count(const std::string& option) const {
    if (!std::filesystem::exists(log())) return 0;
    const std::string all = testutil::ReadFile(log());
    int n = 0;
    for (std::size_t at = 0; (at = all.find(option, at)) != std::string::npos; at += option.size()) ++n;
    return n;
  }

  // The host's copy, beside the fake dialog.
  const std::string& host() const { return host_; }

  pkcs11::testtokens::Fixture tokens;

 private:
  std::string log() const { return bin_.path() + "/dialogs.log"; }
  testutil::TempDir bin_;
  std::string host_;
};

// One record of a dialog's request, as the host writes it.
std::string record(std::string_view tag, std::string_view value) {
  return fmt::format("{} {}\n{}", tag, value.size(), value);
}

const std::string kConsent = record("mode", "consent");
const std::string kPINPrompt = record("mode", "pin");

json signRequest(const std::string& certID, const x509::Bytes& digest) {
  return {{"type", "SIGN"},
          {"nonce", "s"},
          {"origin", kOrigin},
          {"cert_id", certID},
          {"hash", messaging::EncodeBase64(digest)},
          {"hash_algorithm", "SHA-256"}};
}

TEST(HostPKCS11Test, ListsAndSignsWithTokenAndDatabaseIdentities) {
  DialogDesk desk;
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
  EXPECT_EQ(desk.count(kConsent), 4);
  // The token's login for each SIGN and for the batch, and the key's own
  // PIN for every signature of the batch, naming its document.
  EXPECT_EQ(desk.count(kPINPrompt), 6);
  EXPECT_EQ(desk.count("O token pede o PIN para esta assinatura"), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(desk.count(record("pagelabel", "Nome dado pelo site:") +
                         record("page", "documento " + std::to_string(i) + ".pdf")),
              1)
        << i;
  }
}

// A person who uses Firefox too: the identity imported into Firefox's
// profile, under its primary password, is listed beside the token's and the
// user's database's, the one imported into both is listed once, and
// Firefox's asks for its primary password by name. The diagnosis tells
// where Firefox's certificates came from, or that there is no Firefox.
TEST(HostPKCS11Test, FirefoxProfileIdentitiesAreListedSignedAndDiagnosed) {
  DialogDesk desk;
  const Issued card = identity("Cartao");
  const Issued shared = identity("Nos dois navegadores", x509::testcerts::NewRSAKey());
  const Issued firefox = identity("Importado no Firefox", x509::testcerts::NewRSAKey());
  desk.tokens.InitToken(kToken, kPIN);
  desk.tokens.ImportIdentity(kToken, kPIN, card, "01");
  desk.tokens.CreateNSSDatabase();
  desk.tokens.ImportNSSIdentity(shared);
  const std::string home = desk.tokens.home();
  testutil::ProcessSpec diagnose = desk.spec();
  diagnose.argv.push_back("--diagnose");
  testutil::ProcessResult d = testutil::RunProcess(diagnose);
  EXPECT_THAT(d.out, ::testing::HasSubstr("info: Firefox: nenhum profiles.ini em " + home +
                                          "/.mozilla/firefox, " + home + "/.config/mozilla/firefox, " + home +
                                          "/snap/firefox/common/.mozilla/firefox, "));

  const std::string profile = desk.tokens.CreateFirefoxProfile("default-esr", kPIN);
  desk.tokens.ImportNSSIdentity(shared, kPIN, profile);
  desk.tokens.ImportNSSIdentity(firefox, kPIN, profile);
  desk.tokens.ListModule("SoftHSM no Firefox", pkcs11::testtokens::kSoftHSMModule, profile);
  desk.tokens.ListModule("Modulo do Firefox", CORVELLE_TEST_MODULE_PATH, profile);
  testutil::WriteFile(home + "/module.conf", "");  // its token holds nothing
  diagnose.env["CORVELLE_TEST_MODULE_CONF"] = home + "/module.conf";

  testutil::ProcessResult r = desk.run(request({{"type", "CERT"}, {"nonce", "c"}, {"origin", kOrigin}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<json> got = answers(r.out);
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> subjects;
  for (const json& cert : got[0]["certificates"]) {
    subjects.push_back(cert["subject"].get<std::string>() + " " + cert["kind"].get<std::string>());
  }
  EXPECT_THAT(subjects, ::testing::UnorderedElementsAre("CN=Cartao A3", "CN=Nos dois navegadores A1",
                                                        "CN=Importado no Firefox A1"));

  const x509::Bytes digest = sha256("contrato");
  r = desk.run(request(signRequest(signer::FingerprintID(*firefox.cert), digest)) +
               request(signRequest(signer::FingerprintID(*shared.cert), digest)));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  got = answers(r.out);
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(got[i]["result"], "ok") << got[i].dump();
    const Issued& signer = i == 0 ? firefox : shared;
    EXPECT_TRUE(verifies(messaging::EncodeBase64(signer.cert->Der()), digest, got[i]["signature"])) << i;
  }
  // Only Firefox's identity asks: the shared one signs in the user's
  // database, which shows its key without a password.
  EXPECT_EQ(desk.count(kPINPrompt), 1);
  EXPECT_EQ(desk.count(record("title", "Corvelle - Senha principal do Firefox")), 1);
  EXPECT_EQ(desk.count(record("intro", "Digite a senha principal do Firefox para assinar.") +
                       record("fact", "Perfil do Firefox") + record("value", "default-esr")), 1);

  // A profile Firefox has not opened yet, and one whose database is damaged.
  const std::string fresh = desk.tokens.CreateFirefoxProfile("novo");
  std::filesystem::remove(fresh + "/cert9.db");
  const std::string broken = desk.tokens.CreateFirefoxProfile("quebrado");
  testutil::WriteFile(broken + "/cert9.db", std::string(4096, 'x'));
  d = testutil::RunProcess(diagnose);
  EXPECT_EQ(d.exitCode, 0) << d.err;
  for (const std::string& line : {
           "info: Firefox: perfil em uso \"novo\" (" + fresh +
               "): sem base de certificados (cert9.db); o Firefox ainda nao abriu este perfil\n",
           "aviso: Firefox: perfil em uso \"quebrado\" (" + broken +
               "): base de certificados nao pode ser aberta (cert9.db, key4.db)\n",
           "ok: Firefox: perfis em " + home + "/.config/mozilla/firefox/profiles.ini\n",
           "ok: Firefox: perfil em uso \"default-esr\" (" + profile +
               "): base de certificados lida como token \"Firefox default-esr\"\n",
           std::string("ok: token \"Firefox default-esr\" em NSS software token\n"),
           "ok: fonte de chaves Modulo do Firefox (" + std::string(CORVELLE_TEST_MODULE_PATH) + "), listada em " +
               profile + "/pkcs11.txt\n",
       }) {
    EXPECT_THAT(d.out, ::testing::HasSubstr(line));
  }
  EXPECT_THAT(d.out, ::testing::Not(::testing::HasSubstr("SoftHSM no Firefox")));

  // A damaged database of the user's costs its own slot only, and is named.
  std::filesystem::remove(home + "/.pki/nssdb/key4.db");
  d = testutil::RunProcess(diagnose);
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_THAT(d.out, ::testing::HasSubstr("aviso: token \"NSS Certificate DB\" em NSS software token nao pode ser "
                                          "lido: base de certificados " +
                                          home + "/.pki/nssdb nao pode ser aberta (cert9.db, key4.db)\n"));
  EXPECT_THAT(d.out, ::testing::HasSubstr("ok: Firefox: perfil em uso \"default-esr\" (" + profile +
                                          "): base de certificados lida como token \"Firefox default-esr\"\n"));
  EXPECT_THAT(d.out, ::testing::HasSubstr("ok: certificado \"CN=Importado no Firefox\" (A1"));
}

// Two tokens as a person may hold them: the one found first has only BOB's
// certificate and another PIN; the other has ALICE's and BOB's keys and
// certificates, all under one CKA_ID. Each signature is made with the
// approved certificate's own key, and only that token's PIN is asked.
TEST(HostPKCS11Test, SignsWithTheApprovedCertificatesKeyOnTheTokenThatHoldsIt) {
  DialogDesk desk;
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
  EXPECT_EQ(desk.count(kPINPrompt), 2);
  EXPECT_EQ(desk.count(record("fact", "Token") + record("value", realKey)), 2);
  EXPECT_EQ(desk.count(record("fact", "Token") + record("value", certOnly)), 0);
}

// A module that lies, hangs, crashes or prints, listed in the user's NSS database beside a
// SoftHSM token and the database's own identity: the host neither crashes
// nor grows without bound nor hangs, answers within the call deadline with
// what the healthy sources hold, signs with them, names the module's fault
// in the diagnosis, and ends at once on hang-up or SIGTERM even while a call
// into the module never returns.
struct moduleCase {
  const char* fault;
  bool listed;  // the module's own certificate is listed: it fails when signing
  bool hangs;
  const char* problem;  // what the host says of the module; null: its token is not shown
};

void PrintTo(const moduleCase& c, std::ostream* os) { *os << c.fault; }

// The module runs behind p11-kit's remoting, whose own checks meet most
// lies before the host's caps do; what reaches the host is the remoting's
// answer. A module that claims 2^60 slots shows none.
const moduleCase kModuleCases[] = {
    {"find-overcount", false, false, "C_FindObjects: CKR_BUFFER_TOO_SMALL"},
    {"find-endless", false, false, "C_FindObjects: more than 16384 objects; module given up"},
    {"value-minus-2", false, false, "C_GetAttributeValue: CKR_DEVICE_ERROR"},
    {"value-2^62", false, false, "C_GetAttributeValue: CKR_DEVICE_ERROR"},
    {"value-2^31", false, false, "C_GetAttributeValue: length 2147483648, more than 65536; module given up"},
    {"slots-2^60", false, false, nullptr},
    {"sign-2^62", true, false, "ECDSA signature of 0 bytes"},
    {"hang-initialize", false, true, "C_Initialize did not return within 5 s; module given up"},
    {"hang-slot-list", false, true, "C_GetSlotList did not return within 5 s; module given up"},
    {"hang-sign", true, true, "C_Sign did not return within 5 s; module given up"},
    // A library constructor that never returns, a crash and a line on
    // standard output cost the module alone: it runs in a process of its own.
    {"hang-load", false, true, "C_Initialize did not return within 5 s; module given up"},
    {"crash-find", false, false, "C_FindObjects: CKR_DEVICE_ERROR"},
    // What it prints goes to p11-kit's conversation with it, which then
    // waits for the rest of what reads as a frame of 1.9 GB.
    {"print-slot-list", false, true, "C_GetSlotList did not return within 5 s; module given up"},
};

constexpr const char* kModuleName = "Modulo de teste";
// Room for loading the modules and the tools under the sanitizers; a
// 2 GiB allocation or a frozen module costs more.
constexpr double kMarginMs = 4000;
constexpr long kMaxRSSKiB = 1024 * 1024;
constexpr double kEndMs = 1500;

std::string hex(const void* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<const unsigned char*>(data)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string ulong(CK_ULONG value) { return hex(&value, sizeof value); }

// The test module's configuration: its fault, and one identity under
// CKA_ID 01: the certificate, its P-256 private key and public key.
std::string moduleConf(const std::string& fault, const std::string& mark, const Issued& id) {
  const x509::Bytes& der = id.cert->Der();
  unsigned char point[65];
  std::size_t pointSize = 0;
  EVP_PKEY_get_octet_string_param(id.key.get(), "encoded-pub-key", point, sizeof point, &pointSize);
  const std::string ecPoint = "0441" + hex(point, pointSize);
  const std::string ecParams = "06082a8648ce3d030107";  // prime256v1
  const CK_BBOOL yes = CK_TRUE;
  auto attr = [](CK_ATTRIBUTE_TYPE type, const std::string& value) {
    return "attr " + std::to_string(type) + " " + value + "\n";
  };
  std::string conf = "fault " + fault + "\nmark " + mark + "\n";
  conf += "object\n" + attr(CKA_CLASS, ulong(CKO_CERTIFICATE)) + attr(CKA_CERTIFICATE_TYPE, ulong(CKC_X_509)) +
          attr(CKA_ID, "01") + attr(CKA_VALUE, hex(der.data(), der.size()));
  for (const CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    conf += "object\n" + attr(CKA_CLASS, ulong(keyClass)) + attr(CKA_KEY_TYPE, ulong(CKK_EC)) +
            attr(CKA_ID, "01") + attr(keyClass == CKO_PRIVATE_KEY ? CKA_SIGN : CKA_VERIFY, hex(&yes, 1)) +
            attr(CKA_EC_PARAMS, ecParams) + attr(CKA_EC_POINT, ecPoint);
  }
  return conf;
}

class MisbehavingModuleTest : public ::testing::TestWithParam<moduleCase> {
 protected:
  void SetUp() override {
    desk.tokens.InitToken(kToken, kPIN);
    desk.tokens.ImportIdentity(kToken, kPIN, token, "01");
    desk.tokens.CreateNSSDatabase();
    desk.tokens.ImportNSSIdentity(nss);
    desk.tokens.ListModule(kModuleName, CORVELLE_TEST_MODULE_PATH);
    testutil::WriteFile(conf(), moduleConf(GetParam().fault, mark(), module));
  }

  std::string conf() const { return desk.tokens.home() + "/module.conf"; }
  std::string mark() const { return desk.tokens.home() + "/hanging"; }

  testutil::ProcessSpec spec() const {
    testutil::ProcessSpec spec = desk.spec();
    spec.env["CORVELLE_TEST_MODULE_CONF"] = conf();
    return spec;
  }

  // The host with input, and how long it took to answer all of it.
  std::pair<testutil::ProcessResult, double> run(const std::string& input, std::vector<std::string> args = {}) {
    testutil::ProcessSpec s = spec();
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.input = input;
    if (args.empty()) s.holdInputUntil = testutil::UntilEveryFrameAnswered(input);
    const double start = testutil::NowMs();
    testutil::ProcessResult r = testutil::RunProcess(s);
    return {std::move(r), testutil::NowMs() - start};
  }

  double limitMs() const {
    const double deadline = std::chrono::duration<double, std::milli>(pkcs11::kCallDeadline).count();
    return (GetParam().hangs ? deadline : 0) + kMarginMs;
  }

  DialogDesk desk;
  const Issued token = identity("Cartao", x509::testcerts::NewECKey());
  const Issued nss = identity("Importado no navegador");
  const Issued module = identity("Modulo mentiroso", x509::testcerts::NewECKey());
};

TEST_P(MisbehavingModuleTest, LeavesTheModuleOutAndTheHostUp) {
  const moduleCase& c = GetParam();
  const x509::Bytes digest = sha256("contrato");
  std::string input = request({{"type", "CERT"}, {"nonce", "c"}, {"origin", kOrigin}});
  if (c.listed) input += request(signRequest(signer::FingerprintID(*module.cert), digest));
  input += request(signRequest(signer::FingerprintID(*token.cert), digest)) +
           request(signRequest(signer::FingerprintID(*nss.cert), digest));
  const auto [r, tookMs] = run(input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LT(tookMs, limitMs());
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  EXPECT_LT(children.ru_maxrss, kMaxRSSKiB);
  const std::vector<json> got = answers(r.out);
  ASSERT_EQ(got.size(), c.listed ? 4u : 3u) << r.err;

  ASSERT_EQ(got[0]["result"], "ok") << got[0].dump();
  std::vector<std::string> subjects;
  for (const json& cert : got[0]["certificates"]) subjects.push_back(cert["subject"].get<std::string>());
  std::vector<std::string> want = {"CN=Cartao", "CN=Importado no navegador"};
  if (c.listed) want.push_back("CN=Modulo mentiroso");
  EXPECT_THAT(subjects, ::testing::UnorderedElementsAreArray(want));

  std::size_t next = 1;
  if (c.listed) {
    const json& failed = got[next++];
    EXPECT_EQ(failed["result"], "signing_failed") << failed.dump();
    EXPECT_THAT(failed.value("error_message", ""), ::testing::HasSubstr(c.problem));
  }
  for (const Issued* healthy : {&token, &nss}) {
    const json& signed_ = got[next++];
    ASSERT_EQ(signed_["result"], "ok") << signed_.dump();
    EXPECT_TRUE(verifies(messaging::EncodeBase64(healthy->cert->Der()), digest, signed_["signature"]));
  }

  if (!c.listed) {
    // The diagnosis names the module and what it did.
    const auto [d, diagnosisMs] = run("", {"--diagnose"});
    EXPECT_EQ(d.exitCode, 0) << d.err;
    EXPECT_LT(diagnosisMs, limitMs());
    EXPECT_THAT(d.out, ::testing::HasSubstr(kModuleName));
    if (c.problem != nullptr) {
      EXPECT_THAT(d.out, ::testing::HasSubstr(c.problem));
    } else {
      EXPECT_THAT(d.out, ::testing::Not(::testing::HasSubstr("Token de teste")));
    }
  }
}

// A maker's module where its installer puts it, registered nowhere, in a
// private mount namespace that lays a folder of the test's over /usr/local:
// its certificate is listed and signed with, and the diagnosis says it was
// found by its path alone.
TEST(HostPKCS11Test, AMakersModuleAtItsPathIsUsedWithoutRegistration) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  DialogDesk desk;
  const Issued maker = identity("Token do fabricante", x509::testcerts::NewECKey());
  const std::string module = desk.tokens.home() + "/libOcsCryptoki.so";
  std::filesystem::copy_file(CORVELLE_TEST_MODULE_PATH, module);
  testutil::WriteFile(module + ".conf", moduleConf("none", desk.tokens.home() + "/mark", maker));
  const std::string installed = "/usr/local/AWP/lib/libOcsCryptoki.so";
  auto inNamespace = [&](std::vector<std::string> args) {
    testutil::ProcessSpec spec = desk.spec();
    spec.argv = {"/usr/bin/unshare", "-m", "sh", "-c",
                 "mount -t tmpfs -o mode=755 tmpfs /usr/local && mkdir -p /usr/local/AWP/lib && "
                 "cp \"$0\" \"$0.conf\" /usr/local/AWP/lib/ && exec \"$@\"",
                 module, desk.host()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return spec;
  };

  const x509::Bytes digest = sha256("contrato");
  testutil::ProcessSpec host = inNamespace({});
  host.input = request({{"type", "CERT"}, {"nonce", "c"}, {"origin", kOrigin}}) +
               request(signRequest(signer::FingerprintID(*maker.cert), digest));
  host.holdInputUntil = testutil::UntilEveryFrameAnswered(host.input);
  const testutil::ProcessResult r = testutil::RunProcess(host);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<json> got = answers(r.out);
  ASSERT_EQ(got.size(), 2u) << r.err;
  ASSERT_EQ(got[0]["result"], "ok") << got[0].dump();
  ASSERT_EQ(got[0]["certificates"].size(), 1u) << got[0].dump();
  EXPECT_EQ(got[0]["certificates"][0]["subject"], "CN=Token do fabricante");
  // The test module signs nothing: reaching its C_Sign is what counts.
  EXPECT_EQ(got[1]["result"], "signing_failed") << got[1].dump();
  EXPECT_THAT(got[1].value("error_message", ""), ::testing::HasSubstr("C_Sign: CKR_FUNCTION_FAILED"));

  const testutil::ProcessResult d = testutil::RunProcess(inNamespace({"--diagnose"}));
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_THAT(d.out, ::testing::HasSubstr("ok: fonte de chaves IDEMIA AWP (" + installed +
                                          "), encontrada so no caminho em que o fabricante a instala"));
  EXPECT_THAT(d.out, ::testing::HasSubstr("ok: fonte de chaves softhsm2 ("));
  EXPECT_THAT(d.out, ::testing::HasSubstr("), registrada no p11-kit\n"));
}

// The cases whose module never returns from a call.
class HangingModuleTest : public MisbehavingModuleTest {};

std::vector<moduleCase> hangingCases() {
  std::vector<moduleCase> cases;
  for (const moduleCase& c : kModuleCases) {
    if (c.hangs) cases.push_back(c);
  }
  return cases;
}

TEST_P(HangingModuleTest, EndsAtOnceWhileAModuleCallHangs) {
  const moduleCase& c = GetParam();
  const std::string hanging =
      c.listed ? request(signRequest(signer::FingerprintID(*module.cert), sha256("contrato")))
               : request({{"type", "CERT"}, {"nonce", "c"}, {"origin", kOrigin}});
  for (const bool hangUp : {true, false}) {
    SCOPED_TRACE(hangUp ? "input closed" : "SIGTERM");
    std::filesystem::remove(mark());
    testutil::Child host(spec());
    host.Write(hanging);
    const double start = testutil::NowMs();
    while (!std::filesystem::exists(mark()) && testutil::NowMs() - start < limitMs()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(mark())) << "the module call never started";
    const double stopped = testutil::NowMs();
    if (hangUp) {
      host.CloseInput();
    } else {
      host.Signal(SIGTERM);
    }
    const std::optional<testutil::ProcessResult> ended = host.Wait(static_cast<int>(kEndMs));
    ASSERT_TRUE(ended.has_value()) << "still running " << kEndMs << " ms later";
    EXPECT_LT(testutil::NowMs() - stopped, kEndMs);
    EXPECT_EQ(ended->exitCode, 0) << ended->err;
    EXPECT_EQ(ended->err, "");
  }
}

std::string caseName(const ::testing::TestParamInfo<moduleCase>& info) {
  std::string name;
  for (const char* p = info.param.fault; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, MisbehavingModuleTest, ::testing::ValuesIn(kModuleCases), caseName);
INSTANTIATE_TEST_SUITE_P(Faults, HangingModuleTest, ::testing::ValuesIn(hangingCases()), caseName);

}  // namespace
}  // namespace corvelle
