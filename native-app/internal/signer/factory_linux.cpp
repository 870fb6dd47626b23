#include "confirm/pin.h"
#include "pkcs11/library.h"
#include "signer/factory.h"
#include "signer/pkcs11_signer.h"

namespace corvelle::signer {

// Loads nothing: the modules load on the first request that lists or signs.
std::shared_ptr<Signer> NewPlatformSigner() {
  return std::make_shared<PKCS11Signer>(pkcs11::SystemLibrary, confirm::AskPIN);
}

KeyStoreReport DiagnosePlatformSigner() { return ExamineTokens(pkcs11::SystemLibrary()); }

void StopPlatformSigner() { pkcs11::StopWaiting(); }

bool PlatformSignerEndsWithExit() { return pkcs11::EndWithExit(); }

}  // namespace corvelle::signer
