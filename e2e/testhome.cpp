// corvelle-e2e-home: a person's home as the Linux browser tests need it, made
// with the same tools as the host's own tests: an NSS database holding an
// imported RSA identity (A1), and a SoftHSM token with a PIN holding a P-256
// identity (A3).
//
// With --firefox the RSA identity is imported into a Firefox profile instead
// of ~/.pki/nssdb, as a person's "Import" in Firefox's certificate manager
// leaves it, beside a second profile holding another identity: the empty
// "default" profile a fresh Firefox makes and marks Default=1, which is not
// the one Firefox uses. Writing profiles.ini, which names the profile in use,
// is left to the driver, which knows the Firefox it starts.
//
// Prints one line of JSON (the home, the SoftHSM configuration, the token's
// label and PIN, each identity's name and its subject as the host lists it),
// then keeps the home until its standard input ends, and removes it. The
// driver holds that input open for the whole test, so the home goes however
// the driver ends.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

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
constexpr const char* kFirefoxName = "Carla Dias (perfil do Firefox)";
constexpr const char* kOtherProfileName = "Davi Rocha (outro perfil)";
// Where a Firefox of version 147 or later makes its profiles.
constexpr const char* kFirefoxProfiles = "/.config/mozilla/firefox";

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

nlohmann::json described(const char* name) {
  return {{"name", name}, {"subject", std::string("CN=") + name}};
}

// A Firefox profile at `dir` whose database holds one imported RSA identity.
std::string profileWithIdentity(corvelle::pkcs11::testtokens::Fixture& home, const std::string& dir,
                                const char* name) {
  home.CreateNSSDatabase("", dir);
  home.ImportNSSIdentity(identity(name, corvelle::x509::testcerts::NewRSAKey()), "", dir);
  return dir;
}

int run(bool firefox) {
  corvelle::pkcs11::testtokens::Fixture home;
  const Issued a3 = identity(kA3Name, corvelle::x509::testcerts::NewECKey());
  home.InitToken(kToken, kPIN);
  home.ImportIdentity(kToken, kPIN, a3, "01");

  const auto env = home.env();
  nlohmann::json description = {
      {"home", home.home()},
      {"softhsm2_conf", env.at("SOFTHSM2_CONF")},
      {"token", kToken},
      {"pin", kPIN},
      {"a3", described(kA3Name)},
  };
  if (firefox) {
    const std::string profiles = home.home() + kFirefoxProfiles;
    description["nss_db"] = profileWithIdentity(home, profiles + "/e2etest1.default-esr", kFirefoxName);
    description["a1"] = described(kFirefoxName);
    description["firefox"] = {
        {"profiles", profiles},
        {"in_use", "e2etest1.default-esr"},
        {"other", "e2etest0.default"},
        {"other_subject", described(kOtherProfileName)["subject"]},
    };
    profileWithIdentity(home, profiles + "/e2etest0.default", kOtherProfileName);
  } else {
    home.CreateNSSDatabase();
    home.ImportNSSIdentity(identity(kA1Name, corvelle::x509::testcerts::NewRSAKey()));
    description["nss_db"] = home.nssDir();
    description["a1"] = described(kA1Name);
  }
  std::printf("%s\n", description.dump().c_str());
  std::fflush(stdout);
  waitForEndOfInput();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool firefox = argc == 2 && std::string_view(argv[1]) == "--firefox";
  if (argc > 1 && !firefox) {
    std::fprintf(stderr, "usage: corvelle-e2e-home [--firefox]\n");
    return 2;
  }
  try {
    return run(firefox);
  } catch (const std::exception& err) {
    std::fprintf(stderr, "corvelle-e2e-home: %s\n", err.what());
    return 1;
  }
}
