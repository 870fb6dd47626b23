// What every source of signing keys offers the host: the certificates it can
// sign with, and signatures made with their private keys.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "confirm/confirm.h"
#include "context/context.h"
#include "x509/certificate.h"

namespace corvelle::signer {

// Travels with one call through List, Sign and chain building: the origin,
// document hint and skip-confirmation values of context.h, and cancellation.
using RequestContext = context::Context;

// How the digest handed to Sign was computed.
enum class HashFunction { kSHA256, kSHA384, kSHA512 };

// One certificate as a signer offers it. Records are copied freely; the
// parsed certificates they point to are shared and never change.
struct Certificate {
  std::string ID{};                           // what the page sends back to pick this certificate
  x509::CertificatePtr Leaf{};                // whose key signs; never null in a listed record
  std::vector<x509::CertificatePtr> Chain{};  // issuers above Leaf, nearest first; may be empty
  std::string Kind{};                         // "A1" for a software key, "A3" for a key on a token
  std::string KeyProvider{};                  // the token's identifier, when it reports one as text
};

// Asks the user to approve a signature: true approved, false declined, an
// error when asking failed (which callers treat as a refusal).
using ConfirmFunc =
    std::function<Result<bool>(const RequestContext& ctx, const confirm::Request& request)>;
static_assert(std::is_convertible_v<decltype(&confirm::Confirm), ConfirmFunc>,
              "the dialog must be usable as a confirm function");

inline const Error ErrCertificateNotFound = NewError("signer: certificate not found");
inline const Error ErrUserCancelled = NewError("signer: user cancelled the operation");

class Signer {
 public:
  virtual ~Signer() = default;

  // Every certificate this signer can sign with. An empty list is a normal
  // answer; an error means the certificates could not be enumerated at all.
  virtual Result<std::vector<Certificate>> List(const RequestContext& ctx) const = 0;

  // Signs `digest` exactly as given (it is never hashed again) with the key
  // of the certificate whose ID is certID. Fails with ErrCertificateNotFound
  // or ErrUserCancelled, possibly wrapped, or with any other signing failure.
  virtual Result<x509::Bytes> Sign(const RequestContext& ctx, std::string_view certID,
                                   std::span<const std::uint8_t> digest,
                                   HashFunction hash) const = 0;
};

// The certificate with this ID as signer lists it, or ErrCertificateNotFound.
// Consent is asked only for what this finds: the user approves a signature
// with a certificate that the page was shown and that can sign.
Result<Certificate> FindListed(const Signer& signer, const RequestContext& ctx,
                               std::string_view certID);

// A confirmation request that names `cert` (a listed one, Leaf set) by what
// tells it apart from the user's other certificates: the name it was issued
// to, its issuer's name (the issuer's common name, or its whole name without
// one) and the end of its validity. The caller adds the site and documents.
confirm::Request ConfirmationRequest(const Certificate& cert);

}  // namespace corvelle::signer
