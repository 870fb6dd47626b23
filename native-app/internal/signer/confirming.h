// Puts the user's consent in front of every signature.
#pragma once

#include <memory>

#include "signer/signer.h"

namespace corvelle::signer {

// A signer that lists what `inner` lists and, before each signature, asks
// through confirmFn, naming the site, the document and the certificate. Only
// an approval reaches inner's Sign, unless the request context says the user
// has already been asked (WithSkipConfirm).
std::shared_ptr<const Signer> WithConfirmation(std::shared_ptr<const Signer> inner,
                                               ConfirmFunc confirmFn);

}  // namespace corvelle::signer
