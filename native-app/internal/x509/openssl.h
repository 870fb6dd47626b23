// Owning handles for the OpenSSL objects this code creates, and the error
// value for a failed OpenSSL call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace corvelle::x509 {

template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using EVPPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using EVPPKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLDeleter<EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BN_free>>;

// An error for an OpenSSL call that just failed: `what`, then the reason at
// the head of the thread's OpenSSL error queue, which is emptied so that
// stale entries cannot be blamed on a later call.
Error OpenSSLError(std::string_view what);

// An object identifier in dotted decimal ("2.5.4.3"); empty if it has none.
std::string OIDText(const ASN1_OBJECT* obj);

}  // namespace corvelle::x509
