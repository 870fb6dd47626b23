// The Security functions over an in-process keychain, with signatures made
// by OpenSSL.
#include <algorithm>
#include <optional>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "objects.h"

namespace corvelle::darwin_standin {
namespace {

// The state that the C functions below read and the setters fill. Entries are shared and const, so
// an identity, certificate or key handle made from one keeps it alive even after SetIdentities or
// ResetSecurity has emptied the list.
struct Keychain {
  std::vector<std::shared_ptr<const Identity>> identities;
  OSStatus queryStatus = errSecSuccess;
  std::vector<Call> calls;
};

Keychain& keychain() {
  static Keychain k;
  return k;
}

const char* const kOSStatusDomain = "NSOSStatusErrorDomain";

// Matches by text, not by address, so a caller's own string equal to a constant is accepted. Use
// notes a null, released or wrongly typed handle; a proper string that names no known algorithm
// gives nullopt with no note from here.
std::optional<Algorithm> algorithmOf(const void* handle, const char* function) {
  auto* s = Use<StandinCFString>(handle, Kind::kString, function);
  if (s == nullptr) return std::nullopt;
  for (Algorithm a : {Algorithm::kECDSADigestX962, Algorithm::kRSADigestPKCS1v15Raw,
                      Algorithm::kRSADigestPKCS1v15SHA256}) {
    if (AlgorithmName(a) == s->utf8) return a;
  }
  return std::nullopt;
}

// Compares content, so a key built by the caller with the text of the constant passes. The kind is
// tested before the cast because the one-argument Use accepts an object of any kind.
bool stringEquals(const void* handle, CFStringRef constant) {
  StandinCFObject* object = Use(handle, "SecItemCopyMatching");
  return object != nullptr && object->kind == Kind::kString &&
         static_cast<StandinCFString*>(object)->utf8 == constant->utf8;
}

// Whether the query asks exactly for every identity as a reference, in the
// one form the signer builds: three entries in order, CF-typed callbacks.
bool identityQuery(CFDictionaryRef query) {
  auto* d = Use<StandinCFDictionary>(query, Kind::kDictionary, "SecItemCopyMatching");
  if (d == nullptr) return false;
  const auto& e = d->entries;
  // The size test must stand before the indexing, since && stops at the first false and e[0] to
  // e[2] exist only with three entries. The final value is compared by address: only
  // kCFBooleanTrue itself passes, not a string or another object.
  return d->keyCallBacks == &kCFTypeDictionaryKeyCallBacks &&
         d->valueCallBacks == &kCFTypeDictionaryValueCallBacks && e.size() == 3 &&
         stringEquals(e[0].first, kSecClass) && stringEquals(e[0].second, kSecClassIdentity) &&
         stringEquals(e[1].first, kSecMatchLimit) && stringEquals(e[1].second, kSecMatchLimitAll) &&
         stringEquals(e[2].first, kSecReturnRef) && e[2].second == kCFBooleanTrue;
}

// Text for the problem note of a refused query, in entry order, such as "{class = idnt, ...}". A
// key or value that Use rejects is shown as "?".
std::string dictionaryText(CFDictionaryRef query) {
  auto* d = Use<StandinCFDictionary>(query, Kind::kDictionary, "SecItemCopyMatching");
  if (d == nullptr) return "no dictionary";
  std::string text;
  for (auto [k, v] : d->entries) {
    StandinCFObject* key = Use(k, "SecItemCopyMatching");
    StandinCFObject* value = Use(v, "SecItemCopyMatching");
    text += fmt::format("{}{} = {}", text.empty() ? "" : ", ", key ? key->label : "?", value ? value->label : "?");
  }
  return "{" + text + "}";
}

// Keeps the type of the configured value: text becomes a CFString, a long long a CFNumber and
// bytes a CFData. The result carries the maker's reference, which SecKeyCopyAttributes hands to
// its dictionary.
StandinCFObject* attributeObject(const AttributeValue& value) {
  const char* fn = "SecKeyCopyAttributes";
  if (auto* s = std::get_if<std::string>(&value)) return NewString(fn, *s);
  if (auto* n = std::get_if<long long>(&value)) return Make(fn, new StandinCFNumber(*n));
  return Make(fn, new StandinCFData(std::get<Bytes>(value)));
}

// The entry's own `unsupported` list is asked first and wins over the key type. After that ECDSA
// needs an EC key and both RSA algorithms need an RSA key, so a key of another type, such as
// ED25519, allows none.
bool keyAllows(const Identity& entry, Algorithm algorithm) {
  if (std::ranges::find(entry.unsupported, algorithm) != entry.unsupported.end()) return false;
  int type = EVP_PKEY_get_base_id(entry.privateKey.get());
  return algorithm == Algorithm::kECDSADigestX962 ? type == EVP_PKEY_EC : type == EVP_PKEY_RSA;
}

// Takes the oldest queued error, which is usually the root cause, and empties the rest so that a
// later failure does not report it. With an empty queue the default text stays.
std::string openSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown OpenSSL failure";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The signature the key's algorithm gives over exactly `input`, or the
// reason OpenSSL refused.
std::optional<Bytes> sign(EVP_PKEY* key, Algorithm algorithm, const Bytes& input, std::string& reason) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1;
  // Without a digest set, OpenSSL pads the input as it stands, which is what the raw form means.
  // With SHA-256 set below, it wraps the input in a DigestInfo first and refuses one that is not
  // 32 bytes long.
  if (ok && algorithm != Algorithm::kECDSADigestX962) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
  }
  if (ok && algorithm == Algorithm::kRSADigestPKCS1v15SHA256) {
    ok = EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
  }
  size_t length = 0;
  // The first call, with no buffer, only asks for the largest possible size. The second writes the
  // signature and sets `length` to the size used; an ECDSA signature in DER is often shorter than
  // the maximum, hence the resize at the end.
  ok = ok && EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size()) == 1;
  Bytes signature(length);
  ok = ok && EVP_PKEY_sign(ctx.get(), signature.data(), &length, input.data(), input.size()) == 1;
  if (!ok) {
    reason = openSSLReason();
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}

// Does nothing when the caller passed no place for an error. Otherwise the caller gets a new error
// object and must release it. An empty description is replaced by a general one, for example "The
// operation couldn't be completed. (CryptoTokenKit error -4.)".
void failWith(CFErrorRef* error, const std::string& domain, CFIndex code, std::string description) {
  if (error == nullptr) return;
  if (description.empty()) {
    description = fmt::format("The operation couldn't be completed. ({} error {}.)", domain, code);
  }
  StandinCFString* d = NewString("SecKeyCreateSignature", domain);
  // The error object becomes the holder of the domain string, so the caller owes a release for the
  // error only.
  Adopt(d);
  *error = Make("SecKeyCreateSignature", new StandinCFError(d, code, std::move(description)));
}

}  // namespace

// The text comes from the framework constants themselves, so algorithmOf, which searches by this
// name, agrees with what callers pass.
std::string AlgorithmName(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kECDSADigestX962: return kSecKeyAlgorithmECDSASignatureDigestX962->utf8;
    case Algorithm::kRSADigestPKCS1v15Raw: return kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw->utf8;
    case Algorithm::kRSADigestPKCS1v15SHA256: return kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256->utf8;
  }
  return "?";
}

// Replaces the whole list and leaves the forced query status and the recorded calls as they are.
void SetIdentities(std::vector<Identity> identities) {
  keychain().identities.clear();
  for (Identity& identity : identities) AddIdentity(std::move(identity));
}

void AddIdentity(Identity identity) {
  keychain().identities.push_back(std::make_shared<const Identity>(std::move(identity)));
}

// Stays in force for every later query until it is set to errSecSuccess or ResetSecurity runs.
void ForceQueryStatus(OSStatus status) { keychain().queryStatus = status; }

std::vector<Call> Calls() { return keychain().calls; }

void NoteCall(Call call) { keychain().calls.push_back(std::move(call)); }

// Drops identities, forced status and recorded calls together by assigning a fresh Keychain.
void ResetSecurity() { keychain() = Keychain(); }

}  // namespace corvelle::darwin_standin

using namespace corvelle::darwin_standin;

extern "C" {

// The call is recorded before any check, so refused queries show up in Calls too. `result` is
// written only on success.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
  NoteCall({"SecItemCopyMatching", {}, {}});
  if (!identityQuery(query)) {
    NoteProblem("SecItemCopyMatching: not the identity query: " + dictionaryText(query));
    return -50;  // errSecParam
  }
  if (result == nullptr) {
    NoteProblem("SecItemCopyMatching: NULL result");
    return -50;
  }
  Keychain& k = keychain();
  // A forced status wins over the content of the keychain, but a malformed query has already been
  // refused above. An empty keychain gives errSecItemNotFound, so a successful answer holds at
  // least one identity.
  if (k.queryStatus != errSecSuccess) return k.queryStatus;
  if (k.identities.empty()) return errSecItemNotFound;
  auto* array = new StandinCFArray();
  for (size_t i = 0; i < k.identities.size(); ++i) {
    auto* identity = new StandinSecIdentity(k.identities[i], fmt::format("#{}", i));
    // Make registers the identity with the maker's reference and Adopt passes that to the array.
    // The caller therefore owns the array alone and must retain an element to keep it longer or to
    // release it.
    array->values.push_back(Adopt(Make("SecItemCopyMatching", identity)));
  }
  *result = Make("SecItemCopyMatching", array);
  return errSecSuccess;
}

OSStatus SecIdentityCopyCertificate(SecIdentityRef identityRef, SecCertificateRef* certificateRef) {
  const char* fn = "SecIdentityCopyCertificate";
  NoteCall({fn, {}, {}});
  auto* identity = Use<StandinSecIdentity>(identityRef, Kind::kIdentity, fn);
  if (identity == nullptr || certificateRef == nullptr) return -50;
  if (identity->entry->copyCertificateStatus != errSecSuccess) return identity->entry->copyCertificateStatus;
  // The certificate takes over the identity's label, such as "#0", so ledger messages tell which
  // identity it came from. It shares the entry as well and so remains usable after the identity is
  // released.
  auto* certificate = new StandinSecCertificate(Kind::kCertificate, identity->label);
  certificate->entry = identity->entry;
  *certificateRef = Make(fn, certificate);
  return errSecSuccess;
}

OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identityRef, SecKeyRef* privateKeyRef) {
  const char* fn = "SecIdentityCopyPrivateKey";
  NoteCall({fn, {}, {}});
  auto* identity = Use<StandinSecIdentity>(identityRef, Kind::kIdentity, fn);
  if (identity == nullptr || privateKeyRef == nullptr) return -50;
  // The forced status is looked at before the missing key, so an entry with both reports the
  // forced one. Refusing an entry without a key here means that a key object made below has a
  // private key to work with.
  if (identity->entry->copyPrivateKeyStatus != errSecSuccess) return identity->entry->copyPrivateKeyStatus;
  if (identity->entry->privateKey == nullptr) return errSecItemNotFound;
  auto* key = new StandinSecKey(Kind::kKey, identity->label);
  key->entry = identity->entry;
  *privateKeyRef = Make(fn, key);
  return errSecSuccess;
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate) {
  const char* fn = "SecCertificateCopyData";
  NoteCall({fn, {}, {}});
  auto* c = Use<StandinSecCertificate>(certificate, Kind::kCertificate, fn);
  // An identity made with no DER stands for a certificate whose data the
  // framework cannot give.
  if (c == nullptr || c->entry->certificateDER.empty()) return nullptr;
  return Make(fn, new StandinCFData(c->entry->certificateDER));
}

CFDictionaryRef SecKeyCopyAttributes(SecKeyRef key) {
  const char* fn = "SecKeyCopyAttributes";
  NoteCall({fn, {}, {}});
  auto* k = Use<StandinSecKey>(key, Kind::kKey, fn);
  if (k == nullptr || k->entry->withoutAttributes) return nullptr;
  // An entry holds its key and value only when the callbacks retain, so the CF type callbacks are
  // set to match the references that Adopt passes in below.
  auto* attributes = new StandinCFDictionary();
  attributes->keyCallBacks = &kCFTypeDictionaryKeyCallBacks;
  attributes->valueCallBacks = &kCFTypeDictionaryValueCallBacks;
  // A second attribute, so that finding the token identifier takes a lookup.
  attributes->entries.emplace_back(Adopt(NewString(fn, "bsiz")),
                                   Adopt(Make(fn, new StandinCFNumber(EVP_PKEY_get_bits(k->entry->privateKey.get())))));
  if (k->entry->tokenID) {
    attributes->entries.emplace_back(Adopt(NewString(fn, kSecAttrTokenID->utf8)),
                                     Adopt(attributeObject(*k->entry->tokenID)));
  }
  return Make(fn, attributes);
}

Boolean SecKeyIsAlgorithmSupported(SecKeyRef key, SecKeyOperationType operation, SecKeyAlgorithm algorithm) {
  const char* fn = "SecKeyIsAlgorithmSupported";
  // Resolved before NoteCall so that the record carries the algorithm; an unknown one is recorded
  // as nullopt.
  std::optional<Algorithm> a = algorithmOf(algorithm, fn);
  NoteCall({fn, a, {}});
  auto* k = Use<StandinSecKey>(key, Kind::kKey, fn);
  return k != nullptr && a && operation == kSecKeyOperationTypeSign && keyAllows(*k->entry, *a);
}

CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign, CFErrorRef* error) {
  const char* fn = "SecKeyCreateSignature";
  std::optional<Algorithm> a = algorithmOf(algorithm, fn);
  auto* k = Use<StandinSecKey>(key, Kind::kKey, fn);
  auto* data = Use<StandinCFData>(dataToSign, Kind::kData, fn);
  // Recorded after the handles are resolved but before any failure, so Calls shows the exact input
  // of failed attempts too. Unusable data is recorded as empty.
  NoteCall({fn, a, data ? data->bytes : Bytes()});
  if (k == nullptr || data == nullptr || !a) {
    failWith(error, kOSStatusDomain, -50, "");
    return nullptr;
  }
  // Forced failures are looked up per algorithm and come before keyAllows, so they apply even
  // where the key could not sign. With withError false the caller gets null and `*error` is left
  // untouched.
  if (auto forced = k->entry->failures.find(*a); forced != k->entry->failures.end()) {
    const SignatureFailure& f = forced->second;
    if (f.withError) failWith(error, f.domain, f.code, f.description);
    return nullptr;
  }
  if (!keyAllows(*k->entry, *a)) {
    failWith(error, kOSStatusDomain, -50, fmt::format("{} is not supported by this key", AlgorithmName(*a)));
    return nullptr;
  }
  std::string reason;
  std::optional<Bytes> signature = sign(k->entry->privateKey.get(), *a, data->bytes, reason);
  if (!signature) {
    failWith(error, kOSStatusDomain, -50, reason);
    return nullptr;
  }
  return Make(fn, new StandinCFData(std::move(*signature)));
}

}  // extern "C"
