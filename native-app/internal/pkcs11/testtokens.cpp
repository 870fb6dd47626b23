/*
 * Prepares PKCS#11 tokens and NSS databases by running command-line tools as child processes. The
 * constructor lays out a temporary tree and points this process's environment at it, and the
 * destructor puts the environment back. In between, keys and certificates are encoded, saved as
 * numbered files in that tree and handed to a tool through run, which throws unless the tool exits
 * with 0. A token has to be initialized before anything is written to it, and an NSS database
 * created before anything is imported or registered in it. The files_ counter is shared by the
 * steps that name files or profiles, so names do not collide.
 */
#include "pkcs11/testtokens.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "pkcs11/library.h"
#include "pkcs11/token.h"

namespace corvelle::pkcs11::testtokens {
namespace {

constexpr const char* p12Password = "p12pass";

std::string der(const x509::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// With out null, OpenSSL allocates the buffer itself, so the bytes are copied into a string and
// the buffer released with OPENSSL_free. The intermediate info is freed before the size is
// checked, so a failed encoding does not leak it.
std::string pkcs8DER(const x509::testcerts::Key& key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) throw std::runtime_error("testtokens: EVP_PKEY2PKCS8 failed");
  unsigned char* out = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (size <= 0) throw std::runtime_error("testtokens: i2d_PKCS8_PRIV_KEY_INFO failed");
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return bytes;
}

std::string publicKeyDER(const x509::testcerts::Key& key) {
  unsigned char* out = nullptr;
  const int size = i2d_PUBKEY(key.get(), &out);
  if (size <= 0) throw std::runtime_error("testtokens: i2d_PUBKEY failed");
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return bytes;
}

}  // namespace

// home_ is built from dir_, which works because dir_ is declared first and so constructed first.
// env() needs only these two, so the constructor body can already call it.
Fixture::Fixture(std::string_view homeName) : home_(dir_.path() + "/" + std::string(homeName)) {
  std::filesystem::create_directories(home_);
  // SoftHSM does not create the folder named by directories.tokendir; it must exist before the
  // module is initialized.
  std::filesystem::create_directories(dir_.path() + "/tokens");
  testutil::WriteFile(
      dir_.path() + "/softhsm2.conf",
      "directories.tokendir = " + dir_.path() + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
  for (const auto& [name, value] : env()) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. A
    // variable that was not set gets no entry in saved_, and the destructor takes that absence as
    // the sign to unset it.
    if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
    setenv(name.c_str(), value.c_str(), 1);
  }
}

// Each fixture restores what it found, so overlapping fixtures must end in reverse order of
// creation. The environment belongs to the whole process: no other thread should be reading it
// while a fixture starts or ends.
Fixture::~Fixture() {
  for (const auto& [name, value] : env()) {
    auto old = saved_.find(name);
    if (old == saved_.end()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), old->second.c_str(), 1);
    }
  }
}

// XDG_CONFIG_HOME too, so that the Firefox profiles of the user running the
// tests stay out of sight.
std::map<std::string, std::string> Fixture::env() const {
  return {{"HOME", home_},
          {"SOFTHSM2_CONF", dir_.path() + "/softhsm2.conf"},
          {"XDG_CONFIG_HOME", home_ + "/.config"}};
}

std::string Fixture::write(const std::string& name, const std::string& content) {
  const std::string path = dir_.path() + "/" + std::to_string(++files_) + "-" + name;
  testutil::WriteFile(path, content, 0600);
  return path;
}

// The tools are found on the search path, as a person would run them.
std::string Fixture::find(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // For "/usr/bin:/bin", at is 0 and end 8 for the first folder, then 9 and 13 for the second; at
  // then becomes 14, past the size of 13, and the loop ends.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  throw std::runtime_error("testtokens: " + program + " not found on PATH");
}

// argv must not be empty, as its first element names the program. That name is copied because argv
// is moved away before the error message needs it.
void Fixture::run(std::vector<std::string> argv) {
  const std::string program = argv.front();
  argv.front() = find(program);
  testutil::ProcessSpec spec{.argv = std::move(argv)};
  spec.env = env();
  const testutil::ProcessResult r = testutil::RunProcess(spec);
  if (r.exitCode != 0) throw std::runtime_error("testtokens: " + program + " failed: " + r.err + r.out);
}

namespace {

// pkcs11-tool storing the object in file on the token, logged in with pin.
std::vector<std::string> writeObject(const std::string& token, const std::string& pin,
                                     const std::string& file, const std::string& type) {
  // The token is chosen by label alone, so labels within one fixture should differ.
  return {"pkcs11-tool", "--module", kSoftHSMModule, "--token-label", token, "--login",
          "--pin",       pin,        "--write-object", file,          "--type", type};
}

}  // namespace

void Fixture::InitToken(const std::string& label, const std::string& pin) {
  // --free takes a slot whose token is not initialized yet, so repeated calls add tokens instead
  // of overwriting one. The security officer's PIN is derived from the user's: "1234" gives
  // "so-1234".
  run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "so-" + pin, "--pin", pin});
}

void Fixture::ImportKey(const std::string& token, const std::string& pin, const x509::testcerts::Key& key,
                        const std::string& id, KeyOptions options) {
  std::vector<std::string> argv = writeObject(token, pin, write("key.p8.der", pkcs8DER(key)), "privkey");
  // The private key object is visible only after login, and its value cannot be read out in plain
  // text.
  argv.insert(argv.end(), {"--id", id, "--usage-sign", "--sensitive", "--private"});
  if (options.alwaysAuthenticate) argv.push_back("--always-auth");
  run(std::move(argv));
  if (options.publicKey) {
    argv = writeObject(token, pin, write("key.pub.der", publicKeyDER(key)), "pubkey");
    argv.insert(argv.end(), {"--id", id});
    run(std::move(argv));
  }
}

void Fixture::WriteCertificate(const std::string& token, const std::string& pin,
                               const x509::Certificate& cert, const std::string& id) {
  std::vector<std::string> argv = writeObject(token, pin, write("cert.der", der(cert.Der())), "cert");
  if (!id.empty()) {
    argv.push_back("--id");
    argv.push_back(id);
  }
  run(std::move(argv));
}

void Fixture::ImportIdentity(const std::string& token, const std::string& pin,
                             const x509::testcerts::Issued& identity, const std::string& id,
                             KeyOptions options) {
  // Two separate tool runs: if storing the certificate throws, the key is already on the token.
  // The options affect the key's import only.
  ImportKey(token, pin, identity.key, id, options);
  WriteCertificate(token, pin, *identity.cert, id);
}

std::vector<std::string> Fixture::SearchOrder() const {
  const Library lib = Library::Load(home_);
  std::vector<std::string> labels;
  for (const Module& module : lib.Modules()) {
    if (module.name != "softhsm2") continue;
    // A module whose tokens cannot be listed counts as having none.
    for (const Token& token : Tokens(module).value_or(std::vector<Token>{})) {
      // SoftHSM also shows a spare token that is not initialized; without this test it would add a
      // label nobody gave.
      if ((token.info.flags & CKF_TOKEN_INITIALIZED) != 0) labels.push_back(Label(token.info));
    }
  }
  return labels;
}

void Fixture::CreateNSSDatabase(const std::string& password, const std::string& db) {
  const std::string dir = db.empty() ? nssDir() : db;
  std::filesystem::create_directories(dir);
  if (password.empty()) {
    run({"certutil", "-N", "-d", "sql:" + dir, "--empty-password"});
  } else {
    // certutil reads the password from a file, one line long, instead of prompting for it.
    run({"certutil", "-N", "-d", "sql:" + dir, "-f", write("password", password + "\n")});
  }
}

void Fixture::ImportNSSIdentity(const x509::testcerts::Issued& identity, const std::string& password,
                                const std::string& db) {
  const std::string cert = write("cert.pem", x509::testcerts::PEM(*identity.cert));
  const std::string key = write("key.pem", x509::testcerts::PrivateKeyPEM(identity.key));
  // pk12util takes only PKCS#12 files, so openssl first packs the pair into one. openssl creates
  // that file itself, hence a name from the counter without write: if the counter stood at 0, the
  // files are 1-cert.pem, 2-key.pem and 3-identity.p12.
  const std::string p12 = dir_.path() + "/" + std::to_string(++files_) + "-identity.p12";
  run({"openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", p12, "-passout",
       std::string("pass:") + p12Password});
  // -W opens the .p12 file and -K the database, so password must be the one the database was
  // created with.
  run({"pk12util", "-i", p12, "-d", "sql:" + (db.empty() ? nssDir() : db), "-W", p12Password, "-K", password});
}

std::string Fixture::CreateFirefoxProfile(const std::string& name, const std::string& password) {
  const std::string folder = home_ + "/.config/mozilla/firefox";
  // n is not handed out again, so the folder and section names built from it are unique. With n =
  // 1 and the name "work", the folders are p1.work and p1.default, and the sections Profile2,
  // Profile3 and Install1.
  const int n = files_++;
  const std::string path = "p" + std::to_string(n) + "." + name;
  CreateNSSDatabase(password, folder + "/" + path);
  std::filesystem::create_directories(folder + "/p" + std::to_string(n) + ".default");
  firefoxProfiles_ += fmt::format(
      "[Profile{3}]\nName={1}\nIsRelative=1\nPath={2}\n\n"
      "[Profile{4}]\nName=default\nIsRelative=1\nPath=p{0}.default\nDefault=1\n\n"
      "[Install{0}]\nDefault={2}\nLocked=1\n\n",
      n, name, path, 2 * n, 2 * n + 1);
  // The file is rewritten whole with the sections of earlier profiles; [General] is kept out of
  // firefoxProfiles_ so that it appears once.
  testutil::WriteFile(folder + "/profiles.ini", firefoxProfiles_ + "[General]\nStartWithLastProfile=1\nVersion=2\n");
  return folder + "/" + path;
}

void Fixture::AddNSSCertificate(const x509::Certificate& cert, const std::string& nickname) {
  // The trust argument ",," sets no trust flags for TLS, e-mail or code signing.
  run({"certutil", "-A", "-d", "sql:" + nssDir(), "-n", nickname, "-t", ",,", "-i",
       write("cert.der", der(cert.Der()))});
}

void Fixture::RegisterModule(const std::string& name, const std::string& library, const std::string& db) {
  // -force suppresses modutil's interactive prompts, which would otherwise wait for an answer.
  run({"modutil", "-dbdir", "sql:" + (db.empty() ? nssDir() : db), "-add", name, "-libfile", library, "-force"});
}

void Fixture::ListModule(const std::string& name, const std::string& library, const std::string& db) {
  const std::string path = (db.empty() ? nssDir() : db) + "/pkcs11.txt";
  // Blank lines separate the entries of pkcs11.txt, so the new one ends with its own.
  const std::string entry = "library=" + library + "\nname=" + name + "\n\n";
  testutil::WriteFile(path, testutil::ReadFile(path) + entry, 0600);
}

}  // namespace corvelle::pkcs11::testtokens
