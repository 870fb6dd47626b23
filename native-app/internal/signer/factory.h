// The signer over the platform's own key store.
#pragma once

#include <memory>

#include "signer/diagnosis.h"
#include "signer/signer.h"

namespace corvelle::signer {

// Never fails and reads nothing from the key store: problems with keys
// appear per request.
std::shared_ptr<Signer> NewPlatformSigner();

// What the platform's key store shows now, as NewPlatformSigner's signer
// would find it; for the host's diagnostic mode.
KeyStoreReport DiagnosePlatformSigner();

}  // namespace corvelle::signer
