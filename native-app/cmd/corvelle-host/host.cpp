#include "host.h"

#include "messaging/framing.h"

namespace corvelle::app {

using messaging::Request;
using messaging::Response;

Response withError(Response resp, std::string_view code, std::string_view message) {
  resp.Result = code;
  resp.ErrorMessage = message;
  return resp;
}

Response host::handle(const Request& req) const {
  Response resp;
  resp.Nonce = req.Nonce;
  resp.API = apiVersion;
  if (Error err = req.Validate()) {
    return withError(std::move(resp), messaging::ResultInvalidRequest, err.text());
  }
  if (req.Type == messaging::MessageTypeCert) return handleCert(std::move(resp));
  if (req.Type == messaging::MessageTypeSign) return handleSign(req, std::move(resp));
  if (req.Type == messaging::MessageTypeSignBatch) return handleSignBatch(req, std::move(resp));
  // Validate lets no other type through.
  resp.Result = messaging::ResultOK;
  resp.HostVersion = hostVersion;
  return resp;
}

Response host::handleCert(Response resp) const {
  return withError(std::move(resp), messaging::ResultSigningFailed, "not available yet");
}

Response host::handleSign(const Request&, Response resp) const {
  return withError(std::move(resp), messaging::ResultSigningFailed, "not available yet");
}

Response host::handleSignBatch(const Request&, Response resp) const {
  return withError(std::move(resp), messaging::ResultSigningFailed, "not available yet");
}

Error run(io::Reader& in, io::Writer& out) {
  const host h;
  for (;;) {
    Result<Request> req = messaging::ReadRequest(in);
    if (!req) {
      if (req.error() == io::kEOF) return req.error();
      return Wrap(req.error(), "read request");
    }
    if (Error err = messaging::WriteMessage(out, h.handle(*req))) {
      return Wrap(err, "write response");
    }
  }
}

}  // namespace corvelle::app
