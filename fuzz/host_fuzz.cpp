// Whatever a page and its extension send on standard input: frames are read,
// decoded, validated and handled exactly as the host's loop does, with a
// signer, chain builder and dialog that answer in every way the real ones
// can. Each request read gets one well-formed response echoing its nonce;
// anything else ends with a clean error, never a crash or a leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../native-app/cmd/corvelle-host/host.h"
#include "messaging/framing.h"
#include "messaging/protocol.h"
#include "signer/mock.h"

using namespace corvelle;
using messaging::Request;
using messaging::Response;

namespace {

// Lists the in-memory test certificate; the certificate identifier picks
// the outcome of Sign, so requests alone reach every branch.
class FakeSigner : public signer::Signer {
 public:
  explicit FakeSigner(std::shared_ptr<const signer::Signer> memory) : memory_(std::move(memory)) {}

  Result<std::vector<signer::Certificate>> List(const signer::RequestContext& ctx) const override {
    return memory_->List(ctx);
  }
  Result<x509::Bytes> Sign(const signer::RequestContext&, std::string_view certID,
                           std::span<const std::uint8_t> digest,
                           signer::HashFunction) const override {
    if (certID == "cancel") return Fail(Wrap(signer::ErrUserCancelled, "fake"));
    if (certID == "fail") return Fail(NewError("fake: token removed"));
    if (certID != "memory-test-cert") return Fail(signer::ErrCertificateNotFound);
    return x509::Bytes(digest.begin(), digest.end());
  }

 private:
  std::shared_ptr<const signer::Signer> memory_;
};

const app::host& fakeHost() {
  static const app::host h = [] {
    auto memory = signer::NewMemorySigner("Fuzz");
    if (!memory) std::abort();
    return app::host{
        .signer = std::make_shared<FakeSigner>(*memory),
        // A leaf stands in as its own issuer: only the encoding is under test.
        .chains = [](const context::Context&,
                     const x509::CertificatePtr& leaf) { return std::vector{leaf}; },
        // The origin picks the user's answer.
        .confirm = [](const context::Context&, const confirm::Request& q) -> Result<bool> {
          if (q.Origin.ends_with("/deny")) return false;
          if (q.Origin.ends_with("/broken")) return Fail(NewError("fake: no dialog"));
          return true;
        },
    };
  }();
  return h;
}

bool isResultCode(const std::string& code) {
  for (std::string_view c : {messaging::ResultOK, messaging::ResultInvalidRequest,
                             messaging::ResultNoCertificate, messaging::ResultUserCancelled,
                             messaging::ResultSigningFailed}) {
    if (code == c) return true;
  }
  return false;
}

// The frame written for `req` is one header and a JSON object with the
// request's nonce, the protocol version and a known result code, which the
// channel's decoder reads back to the same encoding.
void checkFrame(std::string_view frame, const Request& req) {
  std::uint32_t length = 0;
  if (frame.size() < 4) std::abort();
  std::memcpy(&length, frame.data(), 4);  // native order, as on the wire
  const std::string_view payload = frame.substr(4);
  if (length != payload.size() || length > messaging::maxMessageSize) std::abort();

  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) std::abort();
  if (!j.contains("nonce") || j["nonce"] != req.Nonce) std::abort();
  if (!j.contains("api") || j["api"] != app::apiVersion) std::abort();
  if (!j.contains("result") || !j["result"].is_string() ||
      !isResultCode(j["result"].get<std::string>())) {
    std::abort();
  }
  const auto decoded = messaging::json::Unmarshal<Response>(payload);
  if (!decoded || messaging::json::Marshal(*decoded) != payload) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every third input arrives a byte at a time, as a slow pipe may deliver it.
  io::MemoryReader in(std::string(reinterpret_cast<const char*>(data), size),
                      size % 3 == 0 ? 1 : SIZE_MAX);
  io::MemoryWriter out;
  for (;;) {
    Result<Request> req = messaging::ReadRequest(in);
    if (!req) {
      if (req.error().text().empty()) std::abort();
      return 0;
    }
    const std::size_t before = out.data().size();
    if (Error err = messaging::WriteMessage(out, fakeHost().handle(context::Context::Background(), *req))) {
      // The one way a handled request goes unanswered: an echoed nonce
      // that makes the response too long, which ends the host.
      if (err != messaging::errMessageTooLarge || out.data().size() != before) std::abort();
      return 0;
    }
    checkFrame(std::string_view(out.data()).substr(before), *req);
  }
}
