/*
 * Answers requests one after another: run reads a request, handleWatched gives it a context that a
 * hangup can cancel, and host::handle validates it and passes it to the handler for its type. Each
 * handler takes over the partly filled response, finishes it and hands it back for run to trim,
 * log and write. What goes wrong inside a request becomes a result code; the loop ends only when
 * the channel ends or fails, or when a request is cut short. A single signature leaves asking the
 * user to the signer, while a batch asks once by itself and then tells the signer to skip its own
 * question.
 */
#include "host.h"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/quote.h"
#include "messaging/base64.h"
#include "messaging/framing.h"
#include "signer/context.h"
#include "x509/text.h"

namespace corvelle::app {

using messaging::Request;
using messaging::Response;

namespace {

// Shared by single and batch signing, so that both report a bad hash in the same words.
constexpr std::string_view errNotBase64 = "hash is not valid base64";

}  // namespace

Response withError(Response resp, std::string_view code, std::string_view message) {
  resp.Result = code;
  resp.ErrorMessage = message;
  return resp;
}

Response host::handle(const context::Context& ctx, const Request& req) const {
  Response resp;
  // Set before validation, so that a refused request still gets its nonce back.
  resp.Nonce = req.Nonce;
  resp.API = apiVersion;
  if (Error err = req.Validate()) {
    return withError(std::move(resp), messaging::ResultInvalidRequest, err.text());
  }
  if (req.Type == messaging::MessageTypeCert) return handleCert(ctx, std::move(resp));
  if (req.Type == messaging::MessageTypeSign) return handleSign(ctx, req, std::move(resp));
  if (req.Type == messaging::MessageTypeSignBatch) return handleSignBatch(ctx, req, std::move(resp));
  // Validate lets no other type through.
  resp.Result = messaging::ResultOK;
  resp.HostVersion = hostVersion;
  return resp;
}

Response host::handleCert(const context::Context& ctx, Response resp) const {
  Result<std::vector<signer::Certificate>> certs = signer->List(ctx);
  // A failed listing is told as no_certificate with the signer's text; a listing that works but is
  // empty goes out as ok without certificates.
  if (!certs) {
    return withError(std::move(resp), messaging::ResultNoCertificate, certs.error().text());
  }
  resp.Result = messaging::ResultOK;
  for (const signer::Certificate& cert : *certs) {
    resp.Certificates.push_back(toCertificateInfo(ctx, cert));
  }
  return resp;
}

messaging::CertificateInfo host::toCertificateInfo(const context::Context& ctx,
                                                   const signer::Certificate& cert) const {
  // A chain that came with the certificate is used as it is, and the builder runs only when there
  // is none. chains must then be set, since calling an empty std::function throws.
  const std::vector<x509::CertificatePtr> chain =
      cert.Chain.empty() ? chains(ctx, cert.Leaf) : cert.Chain;
  messaging::CertificateInfo info;
  info.ID = cert.ID;
  info.Subject = x509::SubjectText(*cert.Leaf);
  info.Issuer = x509::IssuerText(*cert.Leaf);
  info.NotBefore = x509::TimeText(cert.Leaf->NotBefore());
  info.NotAfter = x509::TimeText(cert.Leaf->NotAfter());
  info.Kind = cert.Kind;
  info.KeyProvider = cert.KeyProvider;
  info.CertificateDER = messaging::EncodeBase64(cert.Leaf->Der());
  for (const x509::CertificatePtr& issuer : chain) {
    info.ChainDER.push_back(messaging::EncodeBase64(issuer->Der()));
  }
  return info;
}

Result<signer::HashFunction> hashAlgorithmFromName(std::string_view name) {
  // Compared exactly: "sha-256" and "SHA256" are both refused.
  if (name.empty() || name == "SHA-256") return signer::HashFunction::kSHA256;
  return Fail(NewError(fmt::format("unsupported hash_algorithm {}", Quote(name))));
}

Response host::handleSign(const context::Context& requestCtx, const Request& req,
                          Response resp) const {
  // The hash is decoded before the algorithm is looked at, so a request wrong in both is refused
  // for its hash.
  const auto digest = messaging::DecodeBase64(req.Hash);
  if (!digest) return withError(std::move(resp), messaging::ResultInvalidRequest, errNotBase64);
  const Result<signer::HashFunction> hash = hashAlgorithmFromName(req.HashAlgorithm);
  if (!hash) {
    return withError(std::move(resp), messaging::ResultInvalidRequest, hash.error().text());
  }
  // The scope ends with ctx, when this request is answered: a token's login
  // and PIN last no longer.
  const context::Context ctx = signer::WithRequestScope(
      signer::WithOrigin(signer::WithDocumentHint(requestCtx, req.DocumentHint), req.Origin));

  Result<x509::Bytes> signature = signer->Sign(ctx, req.CertID, *digest, *hash);
  if (!signature) {
    const Error& err = signature.error();
    // Is looks through wrapping, so the signer may add text around these two errors. They go out
    // as a bare code; any other failure carries its text.
    if (Is(err, signer::ErrUserCancelled)) {
      resp.Result = messaging::ResultUserCancelled;
    } else if (Is(err, signer::ErrCertificateNotFound)) {
      resp.Result = messaging::ResultNoCertificate;
    } else {
      return withError(std::move(resp), messaging::ResultSigningFailed, err.text());
    }
    return resp;
  }
  resp.Result = messaging::ResultOK;
  resp.Signature = messaging::EncodeBase64(*signature);
  return resp;
}

std::vector<std::string> batchHints(const std::vector<messaging::SignBatchItem>& items) {
  std::vector<std::string> hints;
  for (const messaging::SignBatchItem& item : items) hints.push_back(item.DocumentHint);
  return hints;
}

Response host::handleSignBatch(const context::Context& requestCtx, const Request& req,
                               Response resp) const {
  // An empty ID fails the whole batch, unlike an unknown one, which is answered item by item
  // below.
  if (req.CertID.empty()) {
    return withError(std::move(resp), messaging::ResultInvalidRequest, "cert_id is required");
  }
  // The items are signed with the signer's own confirmation skipped, so without this function
  // nobody would be asked at all.
  if (!confirm) {
    return withError(std::move(resp), messaging::ResultSigningFailed,
                     "confirmation is not configured");
  }
  // The user is asked only about a certificate that can sign; for any other
  // ID every item reports why it was not signed, and no dialog appears.
  const Result<signer::Certificate> listed =
      signer::FindListed(*signer, requestCtx, req.CertID);
  if (!listed && !Is(listed.error(), signer::ErrCertificateNotFound)) {
    return withError(std::move(resp), messaging::ResultSigningFailed, listed.error().text());
  }
  if (!listed) {
    for (const messaging::SignBatchItem& item : req.Items) {
      resp.Signatures.push_back(unlistedBatchItem(item, listed.error()));
    }
    // Says that the batch was worked through; whether an item was signed is in that item's own
    // Result.
    resp.Result = messaging::ResultOK;
    return resp;
  }
  confirm::Request question = signer::ConfirmationRequest(*listed);
  question.DocumentHints = batchHints(req.Items);
  question.Origin = req.Origin;
  const Result<bool> approved = confirm(requestCtx, question);
  // The Result tells whether the dialog worked, its value what the user answered. Nothing is
  // signed unless both are good.
  if (!approved) {
    return withError(std::move(resp), messaging::ResultSigningFailed, approved.error().text());
  }
  if (!*approved) {
    resp.Result = messaging::ResultUserCancelled;
    return resp;
  }
  // One scope for every item: the token asks for its PIN once a batch.
  const context::Context ctx = signer::WithRequestScope(
      signer::WithSkipConfirm(signer::WithOrigin(requestCtx, req.Origin)));
  // A failed item does not stop the ones after it. Unless cut short, Signatures has one entry for
  // each item, in the same order.
  for (const messaging::SignBatchItem& item : req.Items) {
    // Once cut short the answer goes nowhere: start no further signature.
    if (ctx.Done()) break;
    resp.Signatures.push_back(signBatchItem(ctx, req.CertID, item));
  }
  resp.Result = messaging::ResultOK;
  return resp;
}

namespace {

// An item has this one failure code whatever went wrong, a cancelled or missing certificate
// included; only the message tells them apart.
messaging::SignatureItem failedItem(std::string_view message) {
  return {.Result = std::string(messaging::ResultSigningFailed),
          .Signature = "",
          .ErrorMessage = std::string(message)};
}

struct batchInput {
  std::vector<std::uint8_t> digest;
  signer::HashFunction hash;
};

// The item's digest and hash function, or the message that refuses it.
Result<batchInput> decodeBatchItem(const messaging::SignBatchItem& item) {
  auto digest = messaging::DecodeBase64(item.Hash);
  // Same order of checks as in handleSign: the hash first, then the algorithm.
  if (!digest) return Fail(NewError(std::string(errNotBase64)));
  const Result<signer::HashFunction> hash = hashAlgorithmFromName(item.HashAlgorithm);
  if (!hash) return Fail(hash.error());
  return batchInput{std::move(*digest), *hash};
}

}  // namespace

messaging::SignatureItem host::signBatchItem(const context::Context& ctx, std::string_view certID,
                                             const messaging::SignBatchItem& item) const {
  const Result<batchInput> input = decodeBatchItem(item);
  if (!input) return failedItem(input.error().text());
  // The hint is added for this item alone, on top of the request scope and skipped confirmation
  // that ctx already carries.
  const Result<x509::Bytes> signature = signer->Sign(
      signer::WithDocumentHint(ctx, item.DocumentHint), certID, input->digest, input->hash);
  if (!signature) return failedItem(signature.error().text());
  return {.Result = std::string(messaging::ResultOK),
          .Signature = messaging::EncodeBase64(*signature),
          .ErrorMessage = ""};
}

messaging::SignatureItem unlistedBatchItem(const messaging::SignBatchItem& item,
                                           const Error& notFound) {
  const Result<batchInput> input = decodeBatchItem(item);
  return failedItem(input ? notFound.text() : input.error().text());
}

namespace {

// Handles req under a context of its own that watch cancels when nobody is
// left to read the answer; nullopt then.
std::optional<Response> handleWatched(const host& h, const Request& req,
                                      const requestWatch& watch) {
  if (!watch || req.Type == messaging::MessageTypeVersion) {
    return h.handle(context::Context::Background(), req);
  }
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  Response resp;
  {
    // Leaving the block destroys the jthread, which requests its stop and joins it. After that the
    // watch can no longer call cancel, so the check below sees the final state of ctx.
    const std::jthread watching = watch(cancel);
    resp = h.handle(ctx, req);
  }
  // ctx alone is not enough: a signal that arrives just as the watch is being stopped may set the
  // flag without cancel being called.
  if (ctx.Done() || TerminationRequested()) return std::nullopt;
  return resp;
}

}  // namespace

Error run(io::Reader& in, io::Writer& out, std::shared_ptr<const signer::Signer> signer,
          chainBuilder chains, signer::ConfirmFunc confirm, requestWatch watch,
          const requestLog* log) {
  const host h{std::move(signer), std::move(chains), std::move(confirm)};
  for (;;) {
    Result<Request> req = messaging::ReadRequest(in);
    if (!req) {
      // Passed on bare, so that the caller can compare it with io::kEOF too; other read errors are
      // wrapped with the step that failed.
      if (req.error() == io::kEOF) return req.error();
      return Wrap(req.error(), "read request");
    }
    // Taken after the read, which waits for the page, so the logged time covers handling and
    // trimming but no idle time.
    const auto start = std::chrono::steady_clock::now();
    std::optional<Response> resp = handleWatched(h, *req, watch);
    if (!resp) return io::kEOF;
    // Has to precede both the log and the write, so that the log describes the answer in the form
    // it is sent.
    const leftOut dropped = fitToFrame(*resp);
    if (log) {
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      log->Record(*req, *resp, took.count(), dropped);
    }
    if (Error err = messaging::WriteMessage(out, *resp)) {
      return Wrap(err, "write response");
    }
  }
}

}  // namespace corvelle::app
