#include "signer/context.h"

#include <memory>
#include <utility>

#include "signer/internal.h"

namespace corvelle::signer {
namespace {

// Private to this unit, so nothing outside the package can set or read them.
const context::Key<std::string> documentHintKey;
const context::Key<std::string> originKey;
const context::Key<bool> skipConfirmKey;

// Shared by every context derived within the request, which the scope
// outlives by not a moment.
struct requestScope {
  std::unique_ptr<requestState> state;
};
const context::Key<std::shared_ptr<requestScope>> requestScopeKey;

std::string textValue(const RequestContext& ctx, const context::Key<std::string>& key) {
  const std::string* value = ctx.Value(key);
  return value ? *value : std::string();
}

}  // namespace

RequestContext WithDocumentHint(const RequestContext& ctx, std::string hint) {
  return ctx.WithValue(documentHintKey, std::move(hint));
}

RequestContext WithOrigin(const RequestContext& ctx, std::string origin) {
  return ctx.WithValue(originKey, std::move(origin));
}

RequestContext WithSkipConfirm(const RequestContext& ctx) {
  return ctx.WithValue(skipConfirmKey, true);
}

RequestContext WithRequestScope(const RequestContext& ctx) {
  return ctx.WithValue(requestScopeKey, std::make_shared<requestScope>());
}

std::unique_ptr<requestState>* requestStateFromContext(const RequestContext& ctx) {
  const std::shared_ptr<requestScope>* scope = ctx.Value(requestScopeKey);
  return scope ? &(*scope)->state : nullptr;
}

std::string documentHintFromContext(const RequestContext& ctx) {
  return textValue(ctx, documentHintKey);
}

std::string originFromContext(const RequestContext& ctx) { return textValue(ctx, originKey); }

bool skipConfirmFromContext(const RequestContext& ctx) {
  const bool* skip = ctx.Value(skipConfirmKey);
  return skip && *skip;
}

}  // namespace corvelle::signer
