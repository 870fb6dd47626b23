// The signer over the platform's own key store.
#pragma once

#include <memory>

#include "signer/signer.h"

namespace corvelle::signer {

// Never fails and reads nothing from the key store: problems with keys
// appear per request.
std::shared_ptr<Signer> NewPlatformSigner();

}  // namespace corvelle::signer
