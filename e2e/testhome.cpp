// corvelle-e2e-home: a person's home as the Linux browser test needs it, made
// with the same tools as the host's own tests: an NSS database holding an
// imported RSA identity (A1), and a SoftHSM token with a PIN holding a P-256
// identity (A3).
//
// Prints one line of JSON (the home, the SoftHSM configuration, the token's
// label and PIN, each identity's name and its subject as the host lists it),
// then keeps the home until its standard input ends, and removes it. The
// driver holds that input open for the whole test, so the home goes however
// the driver ends.
#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "pkcs11/testtokens.h"
#include "x509/testcerts.h"

namespace {

using corvelle::x509::testcerts::Issued;
using corvelle::x509::testcerts::Key;

constexpr const char* kToken = "Token E2E";
constexpr const char* kPIN = "4821";
constexpr const char* kA1Name = "Ana Souza (arquivo A1)";
constexpr const char* kA3Name = "Bruno Lima (token A3)";

Issued identity(const std::string& commonName, Key key) {
  corvelle::x509::testcerts::Template t;
  t.subject = {{"CN", commonName}};
  t.keyUsage = "critical,digitalSignature,nonRepudiation";
  t.key = std::move(key);
  return corvelle::x509::testcerts::Issue(t);
}

void waitForEndOfInput() {
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

int run() {
  corvelle::pkcs11::testtokens::Fixture home;
  const Issued a1 = identity(kA1Name, corvelle::x509::testcerts::NewRSAKey());
  const Issued a3 = identity(kA3Name, corvelle::x509::testcerts::NewECKey());
  home.CreateNSSDatabase();
  home.ImportNSSIdentity(a1);
  home.InitToken(kToken, kPIN);
  home.ImportIdentity(kToken, kPIN, a3, "01");

  const auto env = home.env();
  const nlohmann::json description = {
      {"home", home.home()},
      {"softhsm2_conf", env.at("SOFTHSM2_CONF")},
      {"nss_db", home.nssDir()},
      {"token", kToken},
      {"pin", kPIN},
      {"a1", {{"name", kA1Name}, {"subject", std::string("CN=") + kA1Name}}},
      {"a3", {{"name", kA3Name}, {"subject", std::string("CN=") + kA3Name}}},
  };
  std::printf("%s\n", description.dump().c_str());
  std::fflush(stdout);
  waitForEndOfInput();
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& err) {
    std::fprintf(stderr, "corvelle-e2e-home: %s\n", err.what());
    return 1;
  }
}
