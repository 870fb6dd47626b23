// The host's request loop: one thread reads a request, answers it, and only
// then reads the next, until the browser closes the channel.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/context.h"
#include "io/io.h"
#include "messaging/protocol.h"
#include "signer/signer.h"
#include "x509/certificate.h"

namespace corvelle::app {

// The protocol version in every response, failed ones included.
inline constexpr std::string_view apiVersion = "1.0";
// This program's version, reported by VERSION.
inline constexpr std::string_view hostVersion = "0.2.4";

// The one thing the host asks of the chain builder: the leaf's issuers,
// nearest first. Never fails; an empty list means none was found.
using chainBuilder = std::function<std::vector<x509::CertificatePtr>(
    const context::Context& ctx, const x509::CertificatePtr& leaf)>;

// What the handlers share for the life of the process. Handlers never fail:
// every outcome is a result code in the response.
struct host {
  std::shared_ptr<const signer::Signer> signer;
  chainBuilder chains;
  signer::ConfirmFunc confirm;  // may be empty; the shipped program always sets it

  // Validates, dispatches and always produces a complete response.
  messaging::Response handle(const messaging::Request& req) const;

  messaging::Response handleCert(messaging::Response resp) const;
  messaging::Response handleSign(const messaging::Request& req, messaging::Response resp) const;
  messaging::Response handleSignBatch(const messaging::Request& req,
                                      messaging::Response resp) const;

  messaging::CertificateInfo toCertificateInfo(const context::Context& ctx,
                                               const signer::Certificate& cert) const;
  messaging::SignatureItem signBatchItem(const context::Context& ctx, std::string_view certID,
                                         const messaging::SignBatchItem& item) const;
};

// A copy of resp with the result code and message set.
messaging::Response withError(messaging::Response resp, std::string_view code,
                              std::string_view message);

// The non-empty document hints of a batch, in item order.
std::vector<std::string> batchHints(const std::vector<messaging::SignBatchItem>& items);

// SHA-256 for "" and "SHA-256"; every other name is refused.
Result<signer::HashFunction> hashAlgorithmFromName(std::string_view name);

// Serves requests until the channel ends or breaks. Never returns without an
// error: at the clean end of input it returns io::kEOF itself.
Error run(io::Reader& in, io::Writer& out, std::shared_ptr<const signer::Signer> signer,
          chainBuilder chains, signer::ConfirmFunc confirm);

}  // namespace corvelle::app
