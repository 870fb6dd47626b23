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

// The process is ending: calls into the key store's foreign code that are
// still running are given up, their callers return at once with an error,
// and no new call starts.
void StopPlatformSigner();

// Whether the process must end without running the destructors of static
// objects (_exit): a call into the key store was given up while it still
// ran, and a thread is inside foreign code that they could meet; or they
// would wait on the key store's own processes.
bool PlatformSignerEndsWithExit();

}  // namespace corvelle::signer
