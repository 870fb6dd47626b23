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

}  // namespace corvelle::signer
