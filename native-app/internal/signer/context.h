// Values that travel with one signing request. Only this package reads them
// (internal.h); the host sets them.
#pragma once

#include <string>

#include "signer/signer.h"

namespace corvelle::signer {

// The page's short description of the document, shown in the dialog.
RequestContext WithDocumentHint(const RequestContext& ctx, std::string hint);
// The origin of the page that asks, shown in the dialog.
RequestContext WithOrigin(const RequestContext& ctx, std::string origin);
// Marks a signature the user has already approved, so the confirming signer
// does not ask again; a batch asks once for all of its items.
RequestContext WithSkipConfirm(const RequestContext& ctx);
// Opens the scope of one request's signatures. A key store may keep what a
// signature needed (a token's login, the PIN typed for it) for the further
// signatures of the same request, and lets it go, the PIN wiped, when the
// last copy of the returned context goes: a batch asks for a PIN at most
// once, and the next request asks again.
RequestContext WithRequestScope(const RequestContext& ctx);

}  // namespace corvelle::signer
