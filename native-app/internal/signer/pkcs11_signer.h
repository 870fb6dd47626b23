// The signer on Linux: the identities (a certificate and the private key
// whose public key it holds) on PKCS#11 tokens, which are smart cards and
// USB tokens through their modules, and the identities the user imported
// into the browsers' NSS databases (Chrome's and Firefox's).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "confirm/pin.h"
#include "pkcs11/library.h"
#include "signer/diagnosis.h"
#include "signer/signer.h"

namespace corvelle::signer {

// Asks the user for a token's PIN: the PIN, std::nullopt when the user
// cancelled, or an error.
using PINFunc = std::function<Result<std::optional<confirm::PIN>>(const RequestContext& ctx,
                                                                  const confirm::PINRequest& request)>;
static_assert(std::is_convertible_v<decltype(&confirm::AskPIN), PINFunc>,
              "the PIN prompt must be usable as a PIN function");

// The modules to search, loaded by the first call; pkcs11::SystemLibrary in
// the host.
using LibraryFunc = std::function<const pkcs11::Library&()>;

class listingMemory;

class PKCS11Signer final : public Signer {
 public:
  PKCS11Signer(LibraryFunc library, PINFunc askPIN);

  // The identities fit for signing documents on the tokens present now, in
  // module, slot and object order, each ID once. A certificate is offered
  // when a private key in view has its public key (RSA modulus and
  // exponent, EC point, or those of the public-key object with the key's
  // CKA_ID), or, failing that, is the one key of its type and curve with the
  // certificate's CKA_ID; and, while the token hides its private keys until
  // login, when a public-key object has its public key or the certificate
  // has a CKA_ID. Never asks for a PIN.
  Result<std::vector<Certificate>> List(const RequestContext& ctx) const override;

  // Finds the identity again on the token that shows its key most surely,
  // logs in to that token when it needs it (asking for the PIN once a
  // request, see WithRequestScope, and again for each signature of a key
  // that wants it), signs the SHA-256 digest with exactly the certificate's
  // key, and returns the signature only when it verifies with the
  // certificate's public key.
  Result<x509::Bytes> Sign(const RequestContext& ctx, std::string_view certID,
                           std::span<const std::uint8_t> digest, HashFunction hash) const override;

 private:
  LibraryFunc library_;
  PINFunc askPIN_;
  // What the listing read of the tokens present, for the next request.
  std::shared_ptr<listingMemory> memory_;
};

// Every certificate on the tokens of lib, listed or not, judged as List
// judges it; with the modules that loaded, those that failed, the tokens
// present, and the Firefox profiles found. Never asks for a PIN.
KeyStoreReport ExamineTokens(const pkcs11::Library& lib);

}  // namespace corvelle::signer
