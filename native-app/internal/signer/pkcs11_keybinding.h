// Which private key on a token is a certificate's: the key objects a
// session sees, their public halves, and how surely one of them is the
// certificate's key. Shared by the listing and the signing of the PKCS#11
// signer; nothing outside this package uses it.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "pkcs11/session.h"
#include "x509/certificate.h"
#include "x509/openssl.h"

namespace corvelle::signer {

// What a token shows of one key object: enough to tell whether it is the
// key of a given certificate.
struct keyObject {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  pkcs11::Bytes id{};            // CKA_ID; empty when the token gives none
  CK_KEY_TYPE type = CKK_VENDOR_DEFINED;
  pkcs11::Bytes ecParams{};      // CKA_EC_PARAMS of an EC key, when readable
  pkcs11::Bytes modulus{};       // CKA_MODULUS of an RSA key, when readable
  std::shared_ptr<const EVP_PKEY> publicKey{};  // null when the object does not give its public half
  bool signs = true;           // false only when the key says CKA_SIGN false
};

// The key objects that a session sees now.
struct tokenKeys {
  std::vector<keyObject> privateKeys;
  std::vector<keyObject> publicKeys;
  // The token keeps its private objects from view until login: a key that
  // is not seen may still be there.
  bool hidden = false;
};

// How strongly a token says it holds a certificate's key, weakest first.
enum class keyEvidence {
  kNone,       // it does not: every key is in view and none is the certificate's
  kAmbiguous,  // two keys could be the certificate's and nothing tells them apart
  kMaybe,      // the private keys hide until login and the certificate has a CKA_ID
  kPublicKey,  // the private keys hide, but the certificate's public key is there
  kKey,        // a key in view is the certificate's
};

// The certificate's private key among those in view, and how surely.
struct keyChoice {
  keyEvidence evidence = keyEvidence::kNone;  // kKey, kAmbiguous or kNone
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
};

template <class T>
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, T& value) {
  return CK_ATTRIBUTE{.type = type, .pValue = &value, .ulValueLen = sizeof value};
}

// An attribute of fixed size; std::nullopt when it is missing or of
// another size.
template <class T>
std::optional<T> scalarAttribute(const pkcs11::Session& s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  auto value = s.Attribute(object, type);
  if (!value || value->size() != sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, value->data(), sizeof out);
  return out;
}

// Key objects read before on one token, by handle. A token object keeps
// its handle, and its key material cannot change, while the token stays in
// its slot; a listing walks the same tokens again and again, and reading
// each key's public half is most of its cost.
struct keyMemo {
  std::map<CK_OBJECT_HANDLE, keyObject> keys;
};

// The key objects in view on the session, with their public halves where
// the token gives them; those in memo, when there is one, as read before,
// and those read now kept there.
tokenKeys keysInView(const pkcs11::Session& s, keyMemo* memo = nullptr);

// The certificate's private key among those in view, surest first: one
// whose own attributes give the certificate's public key; one whose
// public-key object (same CKA_ID) does, unless its own attributes say
// otherwise; failing those, the one key that could be it and shares the
// certificate's CKA_ID. Among equals a key that may sign (CKA_SIGN) wins;
// two that still cannot be told apart are ambiguous.
keyChoice chooseKey(const tokenKeys& keys, const x509::Certificate& cert, const pkcs11::Bytes& certID);

// What the token says of the certificate's key before anyone logs in.
keyEvidence evidenceFor(const tokenKeys& keys, const x509::Certificate& cert, const pkcs11::Bytes& certID);

}  // namespace corvelle::signer
