// The signer over the identities (a certificate with its private key) that
// the user's keychains and the system's tokens (smart cards, USB tokens,
// cloud signing services) expose through the Security framework.
//
// Written against the C interfaces of Security and CoreFoundation: on Apple
// systems the frameworks themselves, elsewhere the stand-in of
// platform/darwin, which declares the same names.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signer/signer.h"

namespace corvelle::signer {

// Owns one CoreFoundation reference and releases it exactly once, however
// the scope is left.
template <class T>
class cfRef {
 public:
  cfRef() = default;
  explicit cfRef(T ref) : ref_(ref) {}
  cfRef(cfRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  cfRef& operator=(cfRef&& other) noexcept {
    reset(std::exchange(other.ref_, nullptr));
    return *this;
  }
  cfRef(const cfRef&) = delete;
  cfRef& operator=(const cfRef&) = delete;
  ~cfRef() { reset(nullptr); }

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // For the framework's functions that hand back a new reference through a
  // result parameter.
  T* out() {
    reset(nullptr);
    return &ref_;
  }
  T release() { return std::exchange(ref_, nullptr); }

 private:
  void reset(T ref) {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = ref;
  }
  T ref_ = nullptr;
};

// A failed SecKeyCreateSignature that reported a CFError other than a
// cancellation by the user; found again with As<tokenError>.
struct tokenError {
  std::string domain;
  std::int64_t code = 0;
  std::string desc;

  std::string Error() const;
};

// Holds nothing: every call asks the keychain afresh, so each request sees
// the keychains and tokens as they are at that moment.
class DarwinKeychainSigner final : public Signer {
 public:
  // The identities fit for signing documents, in the keychain's order, with
  // duplicates kept. Identities that cannot be read are left out.
  Result<std::vector<Certificate>> List(const RequestContext& ctx) const override;

  // Signs a SHA-256 digest with the key of the identity whose certificate
  // has the ID, trying the algorithms the certificate's key allows.
  Result<x509::Bytes> Sign(const RequestContext& ctx, std::string_view certID,
                           std::span<const std::uint8_t> digest, HashFunction hash) const override;

 private:
  struct foundIdentity {
    cfRef<SecIdentityRef> identity;
    Certificate cert;
  };
  // The first identity, in the keychain's order, whose certificate has the
  // ID, fit for signing documents or not.
  Result<foundIdentity> findIdentityByCertID(std::string_view certID) const;
};

}  // namespace corvelle::signer
