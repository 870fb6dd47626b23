// The host's request loop: one thread reads a request, answers it, and only
// then reads the next, until the browser closes the channel.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "certfit.h"
#include "hangup.h"
#include "requestlog.h"
#include "version.h"
#include "context/context.h"
#include "io/io.h"
#include "messaging/protocol.h"
#include "signer/signer.h"
#include "x509/certificate.h"

namespace corvelle::app {

// The protocol version in every response, failed ones included.
inline constexpr std::string_view apiVersion = "1.0";
// This program's version, reported by VERSION.
inline constexpr std::string_view hostVersion = projectVersion;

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

  // Validates, dispatches and always produces a complete response. ctx is
  // the request's own: cancelling it cuts the request short.
  messaging::Response handle(const context::Context& ctx, const messaging::Request& req) const;

  messaging::Response handleCert(const context::Context& ctx, messaging::Response resp) const;
  messaging::Response handleSign(const context::Context& ctx, const messaging::Request& req,
                                 messaging::Response resp) const;
  messaging::Response handleSignBatch(const context::Context& ctx, const messaging::Request& req,
                                      messaging::Response resp) const;

  messaging::CertificateInfo toCertificateInfo(const context::Context& ctx,
                                               const signer::Certificate& cert) const;
  messaging::SignatureItem signBatchItem(const context::Context& ctx, std::string_view certID,
                                         const messaging::SignBatchItem& item) const;
};

// A copy of resp with the result code and message set.
messaging::Response withError(messaging::Response resp, std::string_view code,
                              std::string_view message);

// The document hints of a batch, one for every item, empty ones included.
std::vector<std::string> batchHints(const std::vector<messaging::SignBatchItem>& items);

// The item of a batch whose certificate is not listed: refused without a
// signature, for its own fault first (a bad hash) and then for notFound.
messaging::SignatureItem unlistedBatchItem(const messaging::SignBatchItem& item,
                                           const Error& notFound);

// SHA-256 for "" and "SHA-256"; every other name is refused.
Result<signer::HashFunction> hashAlgorithmFromName(std::string_view name);

// Serves requests until the channel ends or breaks. Never returns without an
// error: at the clean end of input it returns io::kEOF itself, and so it does
// when watch cuts a request short, which then goes unanswered. watch may be
// empty; VERSION, answered at once, is never watched. An answer too large
// for a frame is cut to fit (fitToFrame). Each answered request is recorded
// in log when there is one, with what its answer left out.
Error run(io::Reader& in, io::Writer& out, std::shared_ptr<const signer::Signer> signer,
          chainBuilder chains, signer::ConfirmFunc confirm, requestWatch watch = {},
          const requestLog* log = nullptr);

}  // namespace corvelle::app
