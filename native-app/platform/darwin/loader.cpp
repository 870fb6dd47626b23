// Fills the stand-in keychain from a folder of PEM identities, so that the
// whole host can be tried on a system without the Security framework.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "darwin_standin/keychain.h"

namespace corvelle::darwin_standin {
namespace {

namespace fs = std::filesystem;

// An empty file gives an empty string, so it stays distinct from a file that could not be opened.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The BIO reads straight from the string without copying it, so the string must outlive the BIO.
std::unique_ptr<BIO, decltype(&BIO_free)> memoryBIO(const std::string& text) {
  return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free};
}

// The identity in one PEM file, or why there is none.
std::optional<Identity> parseIdentity(const std::string& pem, std::string& why) {
  // The certificate and the key are read through separate BIOs, both starting at the top, so the
  // two blocks may stand in either order in the file.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(memoryBIO(pem).get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(memoryBIO(pem).get(), nullptr, nullptr, nullptr),
                                EVP_PKEY_free);
  // Failed reads leave entries in OpenSSL's error queue. They are cleared so that a later call
  // does not report them as its own.
  ERR_clear_error();
  if (cert == nullptr) {
    why = "no certificate";
  } else if (key == nullptr) {
    why = "no private key";
  } else if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    why = "the private key does not belong to the certificate";
  } else {
    unsigned char* der = nullptr;
    // OpenSSL allocates the buffer because der is null. The bytes are copied into the identity
    // before it is freed.
    int length = i2d_X509(cert.get(), &der);
    if (length <= 0) {
      why = "certificate cannot be encoded";
      return std::nullopt;
    }
    Identity identity{.certificateDER = Bytes(der, der + length), .privateKey = std::move(key)};
    OPENSSL_free(der);
    return identity;
  }
  return std::nullopt;
}

// The token identifier without the line end an editor leaves.
std::string tokenText(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Spaces and inner line breaks stay. A file of nothing but line ends gives an empty text, which
  // still sets tokenID and so makes the key a token key.
  return text;
}

}  // namespace

// Problems with one file become a note and the loop goes on to the next. The keychain is replaced
// at the end in any case, so a folder that cannot be read leaves it empty.
std::vector<std::string> LoadIdentityFolder(const std::string& dir) {
  std::vector<std::string> notes;
  std::vector<fs::path> pems;
  std::error_code ec;
  // The forms that take an error code are used so that a missing folder ends the loop and becomes
  // a note instead of an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pem") pems.push_back(it->path());
  }
  if (ec) notes.push_back(fmt::format("keychain folder {}: {}", dir, ec.message()));
  // Directory order is unspecified, and this order is the one in which queries will answer the
  // identities.
  std::ranges::sort(pems);

  std::vector<Identity> identities;
  for (const fs::path& path : pems) {
    auto skip = [&](std::string_view why) { notes.push_back(fmt::format("skipped {}: {}", path.string(), why)); };
    struct stat st {};
    // Symbolic links are followed, so both the file type and the permissions checked are those of
    // the target.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      skip("not a readable file");
      continue;
    }
    // As ssh does for private keys: a key others can reach is not used.
    if ((st.st_mode & 077) != 0) {
      // Mode 0640 leaves 040 under the mask and is refused, while 0600 leaves 0 and passes. The
      // wider mask in the message drops the file type bits, so it shows 0640.
      skip(fmt::format("permissions {:04o} are too open; the key must be private to its owner (chmod 600)",
                       st.st_mode & 07777));
      continue;
    }
    std::optional<std::string> pem = readFile(path);
    if (!pem) {
      skip("cannot be read");
      continue;
    }
    std::string why;
    std::optional<Identity> identity = parseIdentity(*pem, why);
    if (!identity) {
      skip(why);
      continue;
    }
    // The extension is replaced on a copy, because path itself is still needed for the notes.
    fs::path tokenPath = fs::path(path).replace_extension(".token");
    if (fs::exists(tokenPath, ec)) {
      std::optional<std::string> token = readFile(tokenPath);
      if (!token) {
        // The whole identity is skipped, since loading it without the identifier would present a
        // token key as an ordinary one.
        skip(fmt::format("token file {} cannot be read", tokenPath.string()));
        continue;
      }
      identity->tokenID = tokenText(*token);
    }
    identities.push_back(std::move(*identity));
  }
  SetIdentities(std::move(identities));
  return notes;
}

}  // namespace corvelle::darwin_standin
