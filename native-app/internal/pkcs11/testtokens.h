// Tokens and NSS databases made to order for tests, with the same tools a
// person would use: SoftHSM tokens filled with softhsm2-util and
// pkcs11-tool, an NSS database made with certutil and pk12util, modules
// registered in it with modutil. Failures throw, which GoogleTest reports as
// a failed test.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "testutil/process.h"
#include "x509/testcerts.h"

namespace corvelle::pkcs11::testtokens {

// The SoftHSM module as its Debian package installs it; p11-kit registers
// it under its other, real path.
inline constexpr const char* kSoftHSMModule = "/usr/lib/softhsm/libsofthsm2.so";

struct KeyOptions {
  bool alwaysAuthenticate = false;  // a new login for every signature
  // A public-key object beside the private key, under the same CKA_ID, as
  // a token that made the key itself shows it before login.
  bool publicKey = false;
};

// A temporary home and SoftHSM token folder. While it exists, this process's
// HOME and SOFTHSM2_CONF point at them, so that modules loaded meanwhile see
// only its tokens and database; the real user's ~/.pki and the system's
// token folder are never touched.
class Fixture {
 public:
  // homeName is the home folder's own name, inside a fresh temporary folder.
  explicit Fixture(std::string_view homeName = "home");
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  const std::string& home() const { return home_; }
  std::string nssDir() const { return home_ + "/.pki/nssdb"; }
  // HOME and SOFTHSM2_CONF, for a child process.
  std::map<std::string, std::string> env() const;

  // A SoftHSM token. IDs are hexadecimal CKA_ID values such as "01".
  void InitToken(const std::string& label, const std::string& pin);
  void ImportKey(const std::string& token, const std::string& pin, const x509::testcerts::Key& key,
                 const std::string& id, KeyOptions options = {});
  // An empty id leaves the certificate without CKA_ID.
  void WriteCertificate(const std::string& token, const std::string& pin, const x509::Certificate& cert,
                        const std::string& id);
  // The labels of the SoftHSM tokens in the order a search finds them: the
  // order of SoftHSM's token folders, which nobody chooses.
  std::vector<std::string> SearchOrder() const;
  // A certificate and its key under one CKA_ID.
  void ImportIdentity(const std::string& token, const std::string& pin,
                      const x509::testcerts::Issued& identity, const std::string& id,
                      KeyOptions options = {});

  // The user's NSS database, or with db the NSS database in that folder,
  // empty or protected by a password.
  void CreateNSSDatabase(const std::string& password = "", const std::string& db = "");
  // As the browser imports a .p12 file.
  void ImportNSSIdentity(const x509::testcerts::Issued& identity, const std::string& password = "",
                         const std::string& db = "");
  void AddNSSCertificate(const x509::Certificate& cert, const std::string& nickname);
  // As `modutil -add` registers a module for the browser.
  void RegisterModule(const std::string& name, const std::string& library, const std::string& db = "");

  // A Firefox profile in ~/.config/mozilla/firefox, as Firefox 147 and later
  // make it, with its NSS database (a primary password protects it when one
  // is given); profiles.ini names it in use by an [Install...] section of
  // its own, beside an empty profile marked Default=1, as Firefox leaves
  // them. Returns the profile's folder.
  std::string CreateFirefoxProfile(const std::string& name, const std::string& password = "");
  // A module entry written straight into pkcs11.txt, for libraries that
  // modutil refuses to add.
  void ListModule(const std::string& name, const std::string& library, const std::string& db = "");

 private:
  std::string write(const std::string& name, const std::string& content);
  static std::string find(const std::string& program);
  void run(std::vector<std::string> argv);

  testutil::TempDir dir_;
  std::string home_;
  std::string firefoxProfiles_;  // the sections of profiles.ini so far
  std::map<std::string, std::string> saved_;  // the environment to restore
  int files_ = 0;
};

}  // namespace corvelle::pkcs11::testtokens
