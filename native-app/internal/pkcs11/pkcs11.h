// The PKCS#11 interface as p11-kit's header declares it, and the one way this
// package reports a failed call: the function and its return value by name.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvelle::pkcs11 {

// "CKR_PIN_INCORRECT" and the like; values the standard does not name in
// hexadecimal, vendor values as an offset from CKR_VENDOR_DEFINED.
std::string ReturnValueName(CK_RV rv);

// A call into a module that failed; found again with As<CallFailure>.
struct CallFailure {
  std::string function;
  CK_RV rv = CKR_OK;
};

// "C_Sign: CKR_DEVICE_REMOVED"; callers say where it happened.
Error CallError(std::string_view function, CK_RV rv);

}  // namespace corvelle::pkcs11
