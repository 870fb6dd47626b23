#include "signer/pkcs11_keybinding.h"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace corvelle::signer {
namespace {

using pkcs11::Bytes;
using pkcs11::Session;

// An RSA public key from the modulus and public exponent a token gives.
x509::EVPPKeyPtr rsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
  // Far beyond any RSA key in use; BN_bin2bn takes an int.
  constexpr std::size_t maxSize = 64 * 1024;
  if (modulus.empty() || exponent.empty() || modulus.size() > maxSize || exponent.size() > maxSize) return nullptr;
  x509::BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  x509::BignumPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, x509::OpenSSLDeleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, x509::OpenSSLDeleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(build.get()));
  x509::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return x509::EVPPKeyPtr(key);
}

// A DER element: tag, definite length, content.
Bytes der(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    Bytes length;
    for (std::size_t n = content.size(); n > 0; n >>= 8) length.insert(length.begin(), n & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// CKA_EC_POINT holds the point inside a DER OCTET STRING; some modules give
// the bare point.
Bytes ecPointOctets(const Bytes& value) {
  const unsigned char* in = value.data();
  std::unique_ptr<ASN1_OCTET_STRING, x509::OpenSSLDeleter<ASN1_OCTET_STRING_free>> octets(
      d2i_ASN1_OCTET_STRING(nullptr, &in, static_cast<long>(value.size())));
  ERR_clear_error();
  if (!octets || in != value.data() + value.size()) return value;
  const unsigned char* data = ASN1_STRING_get0_data(octets.get());
  return Bytes(data, data + ASN1_STRING_length(octets.get()));
}

// An EC public key from the curve and point a token gives, through the
// SubjectPublicKeyInfo a certificate would hold, so that OpenSSL checks the
// point is on the curve.
x509::EVPPKeyPtr ecPublicKey(const Bytes& params, const Bytes& point) {
  constexpr std::size_t maxSize = 64 * 1024;
  if (params.empty() || point.empty() || params.size() > maxSize || point.size() > maxSize) return nullptr;
  Bytes algorithm{0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};  // id-ecPublicKey
  algorithm.insert(algorithm.end(), params.begin(), params.end());
  Bytes bits{0x00};
  const Bytes octets = ecPointOctets(point);
  bits.insert(bits.end(), octets.begin(), octets.end());
  Bytes info = der(0x30, algorithm);
  const Bytes bitString = der(0x03, bits);
  info.insert(info.end(), bitString.begin(), bitString.end());
  const Bytes spki = der(0x30, info);
  const unsigned char* in = spki.data();
  x509::EVPPKeyPtr key(d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size())));
  ERR_clear_error();
  return key;
}

// One key object as the session shows it.
keyObject readKey(const Session& s, CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS keyClass) {
  keyObject key{.handle = handle, .id = s.Attribute(handle, CKA_ID).value_or(Bytes())};
  key.type = scalarAttribute<CK_KEY_TYPE>(s, handle, CKA_KEY_TYPE).value_or(CKK_VENDOR_DEFINED);
  if (keyClass == CKO_PRIVATE_KEY) key.signs = scalarAttribute<CK_BBOOL>(s, handle, CKA_SIGN).value_or(CK_TRUE);
  if (key.type == CKK_RSA) {
    key.modulus = s.Attribute(handle, CKA_MODULUS).value_or(Bytes());
    auto exponent = s.Attribute(handle, CKA_PUBLIC_EXPONENT);
    if (!key.modulus.empty() && exponent) key.publicKey = rsaPublicKey(key.modulus, *exponent);
  } else if (key.type == CKK_EC) {
    key.ecParams = s.Attribute(handle, CKA_EC_PARAMS).value_or(Bytes());
    auto point = s.Attribute(handle, CKA_EC_POINT);
    if (point) key.publicKey = ecPublicKey(key.ecParams, *point);
  }
  return key;
}

// The key objects of one class in view on the session.
std::vector<keyObject> keyObjects(const Session& s, CK_OBJECT_CLASS keyClass, keyMemo* memo) {
  const std::array match = {attribute(CKA_CLASS, keyClass)};
  std::vector<keyObject> keys;
  auto handles = s.Find(match);
  if (!handles) return keys;
  for (CK_OBJECT_HANDLE handle : *handles) {
    if (memo == nullptr) {
      keys.push_back(readKey(s, handle, keyClass));
      continue;
    }
    auto it = memo->keys.find(handle);
    if (it == memo->keys.end()) it = memo->keys.emplace(handle, readKey(s, handle, keyClass)).first;
    keys.push_back(it->second);
  }
  return keys;
}

bool samePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

// The public half that the public-key objects with the key's CKA_ID give,
// when they all agree.
const EVP_PKEY* sharedPublicHalf(const keyObject& key, const tokenKeys& keys) {
  if (key.id.empty()) return nullptr;
  const EVP_PKEY* found = nullptr;
  for (const keyObject& pub : keys.publicKeys) {
    if (pub.id != key.id || !pub.publicKey) continue;
    if (found && !samePublicKey(found, pub.publicKey.get())) return nullptr;
    found = pub.publicKey.get();
  }
  return found;
}

// The certificate's EC domain parameters as DER, as CKA_EC_PARAMS holds them.
Bytes ecParamsOf(const x509::Certificate& cert) {
  X509_ALGOR* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(cert.Native())) != 1) {
    return {};
  }
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, algorithm);
  if (type == V_ASN1_OBJECT) {
    const auto* oid = static_cast<const ASN1_OBJECT*>(value);
    unsigned char* out = nullptr;
    const int size = i2d_ASN1_OBJECT(oid, &out);
    if (size <= 0) return {};
    Bytes params(out, out + size);
    OPENSSL_free(out);
    return params;
  }
  if (type == V_ASN1_SEQUENCE) {  // explicit parameters, already DER
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* data = ASN1_STRING_get0_data(sequence);
    return Bytes(data, data + ASN1_STRING_length(sequence));
  }
  return {};
}

using ecGroupPtr = std::unique_ptr<EC_GROUP, x509::OpenSSLDeleter<EC_GROUP_free>>;

ecGroupPtr ecGroup(const Bytes& params) {
  const unsigned char* in = params.data();
  ecGroupPtr group(d2i_ECPKParameters(nullptr, &in, static_cast<long>(params.size())));
  ERR_clear_error();
  return group;
}

// Whether two CKA_EC_PARAMS name the same curve, one by its name and the
// other by its explicit parameters if need be.
bool sameCurve(const Bytes& a, const Bytes& b) {
  if (a == b) return true;
  const ecGroupPtr ga = ecGroup(a);
  const ecGroupPtr gb = ecGroup(b);
  const bool same = ga && gb && EC_GROUP_cmp(ga.get(), gb.get(), nullptr) == 0;
  ERR_clear_error();
  return same;
}

bool sameModulus(const Bytes& modulus, const EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    ERR_clear_error();
    return false;
  }
  const x509::BignumPtr own(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  const bool same = own && BN_cmp(own.get(), n) == 0;
  BN_free(n);
  return same;
}

// How surely a private key is a certificate's, weakest first.
enum class keyMatch {
  kNo,
  kUnknown,       // of the certificate's type and curve, nothing more is known
  kBySharedID,    // the public-key object with its CKA_ID has the certificate's key
  kByOwnPublicKey,
};

// Whether the key's own attributes rule it out: another modulus, another curve.
bool ownAttributesDiffer(const keyObject& key, const x509::Certificate& cert) {
  switch (cert.PublicKeyAlgorithm()) {
    case x509::KeyAlgorithm::kRSA:
      return key.type != CKK_RSA || (!key.modulus.empty() && !sameModulus(key.modulus, cert.PublicKey()));
    case x509::KeyAlgorithm::kECDSA:
      return key.type != CKK_EC || (!key.ecParams.empty() && !sameCurve(key.ecParams, ecParamsOf(cert)));
    default: return true;
  }
}

// Whether key is cert's key: by its own public key when it gives one, else
// by the public-key object that shares its CKA_ID unless its own attributes
// disagree; else only whether it could be, by type and curve.
keyMatch matches(const keyObject& key, const tokenKeys& keys, const x509::Certificate& cert) {
  if (key.publicKey) {
    return samePublicKey(key.publicKey.get(), cert.PublicKey()) ? keyMatch::kByOwnPublicKey : keyMatch::kNo;
  }
  if (ownAttributesDiffer(key, cert)) return keyMatch::kNo;
  if (const EVP_PKEY* pub = sharedPublicHalf(key, keys)) {
    return samePublicKey(pub, cert.PublicKey()) ? keyMatch::kBySharedID : keyMatch::kNo;
  }
  return keyMatch::kUnknown;
}

// The one key of several equally likely ones: the one that may sign when
// only one may.
keyChoice pick(const std::vector<const keyObject*>& equals) {
  if (equals.empty()) return {};
  if (equals.size() == 1) return {.evidence = keyEvidence::kKey, .key = equals[0]->handle};
  const keyObject* signing = nullptr;
  for (const keyObject* key : equals) {
    if (!key->signs) continue;
    if (signing != nullptr) return {.evidence = keyEvidence::kAmbiguous, .key = CK_INVALID_HANDLE};
    signing = key;
  }
  if (signing == nullptr) return {.evidence = keyEvidence::kAmbiguous, .key = CK_INVALID_HANDLE};
  return {.evidence = keyEvidence::kKey, .key = signing->handle};
}

}  // namespace

tokenKeys keysInView(const Session& s, keyMemo* memo) {
  const bool loginRequired = (s.token().info.flags & CKF_LOGIN_REQUIRED) != 0;
  return tokenKeys{.privateKeys = keyObjects(s, CKO_PRIVATE_KEY, memo),
                   .publicKeys = keyObjects(s, CKO_PUBLIC_KEY, memo),
                   .hidden = loginRequired && !s.LoggedIn().value_or(false)};
}

keyChoice chooseKey(const tokenKeys& keys, const x509::Certificate& cert, const Bytes& certID) {
  std::vector<const keyObject*> own, shared, couldBe;
  for (const keyObject& key : keys.privateKeys) {
    switch (matches(key, keys, cert)) {
      case keyMatch::kByOwnPublicKey: own.push_back(&key); break;
      case keyMatch::kBySharedID: shared.push_back(&key); break;
      case keyMatch::kUnknown:
        if (!certID.empty() && key.id == certID) couldBe.push_back(&key);
        break;
      case keyMatch::kNo: break;
    }
  }
  // Copies of one key under its own public key are the same key: the
  // first that may sign, else the first.
  if (!own.empty()) {
    auto signing = std::find_if(own.begin(), own.end(), [](const keyObject* k) { return k->signs; });
    return {.evidence = keyEvidence::kKey, .key = (signing != own.end() ? *signing : own.front())->handle};
  }
  if (!shared.empty()) return pick(shared);
  return pick(couldBe);
}

keyEvidence evidenceFor(const tokenKeys& keys, const x509::Certificate& cert, const Bytes& certID) {
  const keyChoice choice = chooseKey(keys, cert, certID);
  if (choice.evidence != keyEvidence::kNone || !keys.hidden) return choice.evidence;
  for (const keyObject& pub : keys.publicKeys) {
    if (samePublicKey(pub.publicKey.get(), cert.PublicKey())) return keyEvidence::kPublicKey;
  }
  return certID.empty() ? keyEvidence::kNone : keyEvidence::kMaybe;
}

}  // namespace corvelle::signer
