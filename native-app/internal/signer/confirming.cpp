/*
 * Wraps a signer so that the user is asked before a signature, while listing goes straight
 * through. Sign finds the certificate in the inner signer's own listing, builds the request from
 * it and from the context's values, calls the confirm function, and on a yes hands its arguments
 * on unchanged. A context marked as already confirmed skips both the lookup and the question.
 */
#include "signer/confirming.h"

#include <string>
#include <utility>

#include "signer/internal.h"

namespace corvelle::signer {
namespace {

const Error errNoConfirmFunc = NewError("no confirmation function");

class confirmingSigner final : public Signer {
 public:
  confirmingSigner(std::shared_ptr<const Signer> inner, ConfirmFunc confirmFn)
      : inner(std::move(inner)), confirmFn(std::move(confirmFn)) {}

  Result<std::vector<Certificate>> List(const RequestContext& ctx) const override {
    return inner->List(ctx);
  }

  Result<x509::Bytes> Sign(const RequestContext& ctx, std::string_view certID,
                           std::span<const std::uint8_t> digest, HashFunction hash) const override {
    if (skipConfirmFromContext(ctx)) return inner->Sign(ctx, certID, digest, hash);

    // Looked up before asking, so an ID that the inner signer does not list fails here and opens
    // no dialog.
    const Result<Certificate> listed = FindListed(*inner, ctx, certID);
    if (!listed) return Fail(listed.error());
    confirm::Request request = ConfirmationRequest(*listed);
    request.DocumentHint = documentHintFromContext(ctx);
    request.Origin = originFromContext(ctx);
    // Without a way to ask there is no consent.
    const Result<bool> approved = confirmFn ? confirmFn(ctx, request) : Fail(errNoConfirmFunc);
    // A dialog that failed keeps its cause under a prefix; a plain no becomes the bare
    // ErrUserCancelled below.
    if (!approved) return Fail(Wrap(approved.error(), "signer: show confirmation dialog"));
    if (!*approved) return Fail(ErrUserCancelled);
    return inner->Sign(ctx, certID, digest, hash);
  }

 private:
  const std::shared_ptr<const Signer> inner;
  const ConfirmFunc confirmFn;
};

}  // namespace

std::shared_ptr<const Signer> WithConfirmation(std::shared_ptr<const Signer> inner,
                                               ConfirmFunc confirmFn) {
  return std::make_shared<confirmingSigner>(std::move(inner), std::move(confirmFn));
}

}  // namespace corvelle::signer
