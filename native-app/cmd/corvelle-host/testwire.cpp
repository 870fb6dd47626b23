/*
 * Plays the host's peer in tests: it packs JSON into length-prefixed frames, unpacks the host's
 * output, and checks signatures with OpenSSL. answers undoes what request and frame do, and sha256
 * makes the digest that verifies expects. hostIn and writeDialog prepare a folder for a run and
 * need the same one if the host is to find the fake dialog.
 */
#include "testwire.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "messaging/base64.h"
#include "messaging/endian.h"
#include "testutil/process.h"

namespace corvelle::testwire {

using nlohmann::json;

std::string frame(const std::string& payload) {
  const auto h = messaging::encodeLength(static_cast<std::uint32_t>(payload.size()),
                                         messaging::nativeEndian);
  // The explicit length 4 matters: a short payload's header contains zero bytes, which would end a
  // C string.
  return std::string(reinterpret_cast<const char*>(h.data()), 4) + payload;
}

std::string request(const json& r) { return frame(r.dump()); }

std::vector<json> answers(const std::string& out) {
  std::vector<json> list;
  for (std::size_t at = 0; at + 4 <= out.size();) {
    std::array<std::byte, 4> h{};
    std::memcpy(h.data(), out.data() + at, 4);
    const std::uint32_t n = messaging::decodeLength(h, messaging::nativeEndian);
    // The loop condition guarantees four bytes after at, so the subtraction cannot wrap. An
    // incomplete last frame is dropped, so the caller sees one answer fewer; a complete one that
    // is not JSON throws.
    if (out.size() - at - 4 < n) break;
    list.push_back(json::parse(out.substr(at + 4, n)));
    at += 4 + n;
  }
  return list;
}

x509::Bytes sha256(std::string_view text) {
  x509::Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

bool verifies(const json& certificateDER, const x509::Bytes& digest, const json& signature) {
  const auto der = messaging::DecodeBase64(certificateDER.get<std::string>());
  const auto sig = messaging::DecodeBase64(signature.get<std::string>());
  if (!der || !sig) return false;
  auto cert = x509::Certificate::Parse(*der);
  if (!cert) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new((*cert)->PublicKey(), nullptr), EVP_PKEY_CTX_free);
  // The digest is set after init, as OpenSSL requires, and EVP_PKEY_verify takes data already
  // hashed. Only 1 means a match: 0 and negative results both become false.
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig->data(), sig->size(), digest.data(), digest.size()) == 1;
}

std::string hostIn(const std::string& folder, const std::string& host) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path copy = fs::path(folder) / "corvelle-host";
  std::error_code ec;
  // With ec the failure of a link, for example across file systems, leads to the copy instead of
  // an exception.
  fs::create_hard_link(host, copy, ec);
  if (ec) fs::copy_file(host, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

void writeDialog(const std::string& folder, const std::string& body) {
  std::filesystem::create_directories(folder);
  // The mode makes the script executable, and the first line has the kernel run it with sh.
  testutil::WriteFile(folder + "/corvelle-dialog", "#!/bin/sh\n" + body, 0755);
}

}  // namespace corvelle::testwire
