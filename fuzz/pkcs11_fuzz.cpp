// A PKCS#11 module whose every answer comes from the input: return values,
// slot and object counts, attribute lengths and bytes, token flags and
// signatures. It drives the listing (CERT), the diagnosis and signing (SIGN)
// through the signer's real binding, login and signing code. Like a
// hostile module it lies in the counts and lengths it reports, but writes
// only within the buffers it is given.
//
// Attribute values and signatures are drawn either as raw bytes or from two
// real identities (RSA-2048 and EC P-256) made at start, so that inputs
// reach past the parsers into key binding and the signature check.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkcs11/library.h"
#include "signer/context.h"
#include "signer/pkcs11_signer.h"
#include "signer/signaturecheck.h"

using namespace corvelle;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One identity the module may show, as a token would hold it.
struct identity {
  EVP_PKEY* key = nullptr;
  CK_KEY_TYPE type = CKK_RSA;
  Bytes certificate, modulus, exponent, ecParams, ecPoint;
};

std::array<identity, 2> identities;
FuzzedDataProvider* input = nullptr;  // the input being played; touched only by the module's thread during a call
CK_OBJECT_HANDLE signingKey = 0;
CK_MECHANISM_TYPE signingMechanism = 0;

Bytes bignum(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, name, &n);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

// A self-signed certificate for signing documents, over key.
Bytes selfSigned(EVP_PKEY* key, const char* name) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
  X509_add_ext(cert, usage, -1);
  X509_EXTENSION_free(usage);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

void makeIdentities() {
  identity& rsa = identities[0];
  rsa.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
  rsa.type = CKK_RSA;
  rsa.certificate = selfSigned(rsa.key, "RSA");
  rsa.modulus = bignum(rsa.key, "n");
  rsa.exponent = bignum(rsa.key, "e");
  identity& ec = identities[1];
  ec.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ec.type = CKK_EC;
  ec.certificate = selfSigned(ec.key, "EC");
  ec.ecParams = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};  // prime256v1
  unsigned char point[65];
  std::size_t size = 0;
  EVP_PKEY_get_octet_string_param(ec.key, "pub", point, sizeof point, &size);
  ec.ecPoint = {0x04, static_cast<std::uint8_t>(size)};  // as a DER OCTET STRING
  ec.ecPoint.insert(ec.ecPoint.end(), point, point + size);
}

const identity& identityOf(CK_OBJECT_HANDLE object) { return identities[object % identities.size()]; }

CK_RV answer() {
  static constexpr CK_RV failures[] = {
      CKR_GENERAL_ERROR,         CKR_FUNCTION_FAILED,        CKR_BUFFER_TOO_SMALL,     CKR_ATTRIBUTE_TYPE_INVALID,
      CKR_ATTRIBUTE_SENSITIVE,   CKR_DEVICE_REMOVED,         CKR_TOKEN_NOT_PRESENT,    CKR_SESSION_HANDLE_INVALID,
      CKR_PIN_INCORRECT,         CKR_PIN_INVALID,            CKR_PIN_LEN_RANGE,        CKR_PIN_EXPIRED,
      CKR_PIN_LOCKED,            CKR_USER_ALREADY_LOGGED_IN, CKR_USER_NOT_LOGGED_IN,   CKR_KEY_FUNCTION_NOT_PERMITTED,
      CKR_OPERATION_ACTIVE,      CKR_DEVICE_ERROR,           CKR_CANCEL,               CKR_VENDOR_DEFINED + 7,
  };
  const auto b = input->ConsumeIntegral<std::uint8_t>();
  return b < 176 ? CKR_OK : failures[b % std::size(failures)];
}

// A count or length to report: mostly the true one, else a lie.
CK_ULONG reported(CK_ULONG truth) {
  switch (input->ConsumeIntegralInRange<int>(0, 15)) {
    case 12: return truth + 1;
    case 13: return CK_UNAVAILABLE_INFORMATION;
    case 14: return input->ConsumeIntegral<CK_ULONG>();
    case 15: return truth > 0 ? truth - 1 : 0;
    default: return truth;
  }
}

CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  const CK_RV rv = answer();
  const CK_ULONG present = input->ConsumeIntegralInRange<CK_ULONG>(0, 3);
  if (slots != nullptr) {
    for (CK_ULONG i = 0; i < std::min(present, *count); ++i) slots[i] = input->ConsumeIntegralInRange<CK_SLOT_ID>(0, 4);
  }
  *count = reported(present);
  return rv;
}

template <std::size_t N>
void fillText(unsigned char (&field)[N]) {
  const std::string text = input->ConsumeRandomLengthString(N);
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

CK_RV getTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  const CK_RV rv = answer();
  *info = CK_TOKEN_INFO{};
  fillText(info->label);
  fillText(info->manufacturerID);
  fillText(info->model);
  fillText(info->serialNumber);
  info->flags = input->ConsumeIntegral<CK_FLAGS>() | (input->ConsumeBool() ? CKF_TOKEN_INITIALIZED : 0);
  return rv;
}

CK_RV openSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  const CK_RV rv = answer();
  *session = input->ConsumeIntegralInRange<CK_SESSION_HANDLE>(0, 3);
  return rv;
}

CK_RV closeSession(CK_SESSION_HANDLE) { return answer(); }

CK_RV getSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
  const CK_RV rv = answer();
  *info = CK_SESSION_INFO{};
  info->state = input->ConsumeIntegralInRange<CK_STATE>(0, 5);
  info->flags = input->ConsumeIntegral<CK_FLAGS>();
  return rv;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return answer(); }

CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG room, CK_ULONG_PTR count) {
  const CK_RV rv = answer();
  const CK_ULONG found = input->ConsumeIntegralInRange<CK_ULONG>(0, 4);
  for (CK_ULONG i = 0; i < std::min(found, room); ++i) {
    objects[i] = input->ConsumeIntegralInRange<CK_OBJECT_HANDLE>(0, 7);
  }
  *count = reported(found);
  return rv;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE) { return answer(); }

Bytes scalar(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// The object's value of type as the identity it stands for would have it.
std::optional<Bytes> trueValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  const identity& id = identityOf(object);
  switch (type) {
    case CKA_VALUE: return id.certificate;
    case CKA_ID: return Bytes{static_cast<std::uint8_t>(object % 3)};
    case CKA_KEY_TYPE: return scalar(id.type);
    case CKA_MODULUS: return id.modulus;
    case CKA_PUBLIC_EXPONENT: return id.exponent;
    case CKA_EC_PARAMS: return id.ecParams;
    case CKA_EC_POINT: return id.ecPoint;
    case CKA_SIGN:
    case CKA_ALWAYS_AUTHENTICATE: return Bytes{static_cast<std::uint8_t>(input->ConsumeBool())};
    default: return std::nullopt;
  }
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
  const CK_RV rv = answer();
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attrs[i];
    std::optional<Bytes> value;
    switch (input->ConsumeIntegralInRange<int>(0, 7)) {
      case 6: value = input->ConsumeBytes<std::uint8_t>(input->ConsumeIntegralInRange<std::size_t>(0, 300)); break;
      case 7: break;  // the object has no such attribute
      default: value = trueValue(object, a.type);
    }
    if (!value) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    } else if (a.pValue == nullptr) {
      a.ulValueLen = reported(value->size());
    } else {
      if (!value->empty()) std::memcpy(a.pValue, value->data(), std::min<std::size_t>(value->size(), a.ulValueLen));
      a.ulValueLen = reported(value->size());
    }
  }
  return rv;
}

CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return answer(); }
CK_RV logout(CK_SESSION_HANDLE) { return answer(); }

CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  signingKey = key;
  signingMechanism = mechanism->mechanism;
  return answer();
}

// What the key the module stands for would sign: PKCS #1 v1.5 over the
// bytes as given, or ECDSA's r and s side by side.
Bytes trueSignature(CK_BYTE_PTR data, CK_ULONG size) {
  EVP_PKEY* key = identityOf(signingKey).key;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  Bytes out(512);
  std::size_t length = out.size();
  const bool rsa = signingMechanism == CKM_RSA_PKCS;
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
      (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) ||
      EVP_PKEY_sign(ctx, out.data(), &length, data, size) != 1) {
    length = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(length);
  if (rsa || out.empty()) return out;
  const unsigned char* p = out.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
  Bytes raw(64);
  if (sig == nullptr) return {};
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

CK_RV sign(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR out, CK_ULONG_PTR outSize) {
  const CK_RV rv = answer();
  const Bytes signature =
      input->ConsumeBool() ? trueSignature(data, size)
                           : input->ConsumeBytes<std::uint8_t>(input->ConsumeIntegralInRange(0, 600));
  if (out != nullptr && !signature.empty()) {
    std::memcpy(out, signature.data(), std::min<std::size_t>(signature.size(), *outSize));
  }
  *outSize = reported(signature.size());
  return rv;
}

CK_FUNCTION_LIST playedModule() {
  CK_FUNCTION_LIST f{};
  f.version = {2, 40};
  f.C_GetSlotList = getSlotList;
  f.C_GetTokenInfo = getTokenInfo;
  f.C_OpenSession = openSession;
  f.C_CloseSession = closeSession;
  f.C_GetSessionInfo = getSessionInfo;
  f.C_FindObjectsInit = findObjectsInit;
  f.C_FindObjects = findObjects;
  f.C_FindObjectsFinal = findObjectsFinal;
  f.C_GetAttributeValue = getAttributeValue;
  f.C_Login = login;
  f.C_Logout = logout;
  f.C_SignInit = signInit;
  f.C_Sign = sign;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeIdentities();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  input = &provider;
  CK_FUNCTION_LIST functions = playedModule();
  // Two modules over the same answers: one a token maker's, one the
  // software store of the browsers' databases.
  std::vector<pkcs11::Module> modules;
  modules.push_back(pkcs11::Module{.name = "played", .path = "", .functions = &functions});
  modules.push_back(pkcs11::Module{.name = "played store",
                                   .path = "",
                                   .functions = &functions,
                                   .softwareStore = true,
                                   .databases = {{.slot = 1, .dir = "/nonexistent", .firefoxProfile = "p"}}});
  {  // the signer keeps sessions open; they close, with calls of their own, before the input goes
    const pkcs11::Library lib(std::move(modules), {});
    signer::ExamineTokens(lib);
    // The person types a PIN, or now and then cancels.
    auto askPIN = [](const signer::RequestContext&, const confirm::PINRequest&) -> Result<std::optional<confirm::PIN>> {
      if (input->ConsumeIntegralInRange(0, 7) == 0) return std::optional<confirm::PIN>();
      return std::optional<confirm::PIN>(confirm::PIN("1234"));
    };
    const signer::PKCS11Signer store([&lib]() -> const pkcs11::Library& { return lib; }, askPIN);
    const auto ctx = signer::WithRequestScope(signer::RequestContext::Background());
    for (int walk = 0; walk < 2; ++walk) {  // the second walk over what the first kept
      auto listed = store.List(ctx);
      if (!listed) continue;
      for (const signer::Certificate& cert : *listed) {
        const Bytes digest(32, 0x5a);
        auto signature = store.Sign(ctx, cert.ID, digest, signer::HashFunction::kSHA256);
        // Only a signature of the certificate's own key leaves the signer.
        if (signature && signer::CheckSignature(*cert.Leaf, digest, *signature, signer::HashFunction::kSHA256)) {
          std::abort();
        }
      }
    }
  }
  input = nullptr;
  return 0;
}
