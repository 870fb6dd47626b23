/*
 * Lists and signs with the identities of the macOS keychain through the C interfaces of Security
 * and CoreFoundation. Both paths start at findIdentities and turn each identity into a Certificate
 * whose ID is derived from the certificate itself, so an ID from one listing finds the same
 * certificate in a later call. Sign then prepares one or two algorithm and payload pairs, orders
 * them by the key's token, and tries them until one gives a signature or the user cancels.
 * References obtained from Create and Copy functions are held in cfRef, while those from Get
 * functions are borrowed and must not outlive their container.
 */
#include "signer/darwin_keychain.h"
#include "signer/internal.h"

#include <array>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "signer/certinfo.h"

namespace corvelle::signer {
namespace {

// Token identifiers of cloud signing services, whose RSA keys want the
// platform to build the DigestInfo.
constexpr std::array<std::string_view, 1> cloudTokenPrefixes = {"br.com.valid.vidaas."};

// The DER prefix of a SHA-256 DigestInfo (PKCS #1, RFC 8017 section 9.2).
constexpr std::array<std::uint8_t, 19> sha256DigestInfoPrefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

constexpr std::size_t sha256Size = 32;
constexpr CFIndex errUserCanceled = -128;     // errSecUserCanceled, in any domain
constexpr CFIndex tkErrorCanceledByUser = -4;  // TKErrorCodeCanceledByUser

// One way of signing: the algorithm, and exactly the bytes it signs.
struct signingInput {
  SecKeyAlgorithm algorithm;  // a framework constant, never released
  x509::Bytes payload;
};

// The text of a token identifier, and whether the key has one at all.
struct tokenID {
  std::string text;
  bool present = false;
};

// Returns a new reference owned by the caller. The text is read up to its first NUL.
cfRef<CFStringRef> cfString(const std::string& text) {
  return cfRef<CFStringRef>(CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8));
}

std::string goString(CFStringRef str) {
  if (str == nullptr) return "";
  // An upper bound, not the exact length, which is why the unused rest of the buffer is cut off at
  // the first NUL below. The extra byte in the buffer is for the terminator, and kCFNotFound means
  // that the bound would not fit a CFIndex.
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8);
  if (size == kCFNotFound) return "";
  std::string buffer(static_cast<std::size_t>(size) + 1, '\0');
  if (!CFStringGetCString(str, buffer.data(), size + 1, kCFStringEncodingUTF8)) return "";
  return buffer.substr(0, buffer.find('\0'));
}

// The kSecAttrTokenID attribute of the key: absent, its text when it is a
// string, else the empty text.
tokenID keyTokenAttribute(SecKeyRef key) {
  cfRef<CFDictionaryRef> attributes(SecKeyCopyAttributes(key));
  cfRef<CFStringRef> name = cfString(goString(kSecAttrTokenID));
  if (!attributes) return {};
  // A borrowed pointer, valid only while the attributes dictionary lives. The lookup works with a
  // copied key name because such dictionaries compare strings by content.
  const void* value = CFDictionaryGetValue(attributes.get(), name.get());
  if (value == nullptr) return {};
  // The type is checked before the cast below. A value that is not a string still proves that the
  // key sits on a token, so it counts as present with no text.
  if (CFGetTypeID(value) != CFStringGetTypeID()) return {.text = "", .present = true};
  return {.text = goString(static_cast<CFStringRef>(value)), .present = true};
}

// The query's array of every identity; none when the keychain has none.
Result<cfRef<CFArrayRef>> findIdentities() {
  // Copies of the constants' texts, each released with the query.
  cfRef<CFStringRef> secClass = cfString(goString(kSecClass));
  cfRef<CFStringRef> classIdentity = cfString(goString(kSecClassIdentity));
  cfRef<CFStringRef> matchLimit = cfString(goString(kSecMatchLimit));
  cfRef<CFStringRef> matchLimitAll = cfString(goString(kSecMatchLimitAll));
  cfRef<CFStringRef> returnRef = cfString(goString(kSecReturnRef));
  const void* keys[] = {secClass.get(), matchLimit.get(), returnRef.get()};
  const void* values[] = {classIdentity.get(), matchLimitAll.get(), kCFBooleanTrue};
  // The count of 3 must match both arrays, which pair up by index. The callbacks make the
  // dictionary retain its entries, so it does not depend on the order in which the locals are
  // released.
  cfRef<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3,
                                                  &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
  cfRef<CFTypeRef> result;
  OSStatus status = SecItemCopyMatching(query.get(), result.out());
  // An empty reference inside a successful result means that there are no identities. Callers must
  // test for it before asking for the array's count.
  if (status == errSecItemNotFound) return cfRef<CFArrayRef>();
  if (status != errSecSuccess) return Fail(NewError(fmt::format("signer: SecItemCopyMatching: OSStatus {}", status)));
  // Ownership moves from the untyped reference to the typed one; using get() here would release
  // the array twice.
  return cfRef<CFArrayRef>(static_cast<CFArrayRef>(result.release()));
}

tokenID identityTokenID(SecIdentityRef identity) {
  cfRef<SecKeyRef> key;
  // A key that cannot be fetched counts as having no token, so the identity is still listed, as
  // "A1". Sign reports the failure when it fetches the key itself.
  if (SecIdentityCopyPrivateKey(identity, key.out()) != errSecSuccess) return {};
  return keyTokenAttribute(key.get());
}

Result<Certificate> identityToCertificate(SecIdentityRef identity) {
  cfRef<SecCertificateRef> certificate;
  if (OSStatus status = SecIdentityCopyCertificate(identity, certificate.out()); status != errSecSuccess) {
    return Fail(NewError(fmt::format("signer: SecIdentityCopyCertificate: OSStatus {}", status)));
  }
  cfRef<CFDataRef> data(SecCertificateCopyData(certificate.get()));
  if (!data) return Fail(NewError("signer: parse keychain certificate: no certificate data"));
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  x509::Bytes der(bytes, bytes + CFDataGetLength(data.get()));
  auto leaf = x509::Certificate::Parse(der);
  if (!leaf) return Fail(Wrap(leaf.error(), "signer: parse keychain certificate"));
  tokenID token = identityTokenID(identity);
  // Braced initialisers run in order, so the ID is computed before the leaf is moved away. Keep ID
  // ahead of Leaf.
  return Certificate{.ID = FingerprintID(**leaf),
                     .Leaf = std::move(*leaf),
                     .Chain = {},
                     .Kind = token.present ? "A3" : "A1",
                     .KeyProvider = token.text};
}

// The array keeps ownership of the identity; whoever needs it after the array is gone must retain
// it.
SecIdentityRef identityAt(CFArrayRef array, CFIndex i) {
  return static_cast<SecIdentityRef>(const_cast<void*>(CFArrayGetValueAtIndex(array, i)));
}

// The name of a public key's type for messages, as OpenSSL knows it.
std::string keyTypeName(EVP_PKEY* key) {
  const char* name = key != nullptr ? EVP_PKEY_get0_type_name(key) : nullptr;
  return name != nullptr ? name : "unknown";
}

// Lists the ways to sign with this key type, in the default order. ECDSA has one, which takes the
// digest as it is. RSA has two that lead to the same signature: Raw gets the finished DigestInfo
// of 19 + 32 = 51 bytes, and SHA256 gets the 32-byte digest and leaves the DigestInfo to the
// platform. The digest must already be known to be SHA-256, since the prefix is fixed.
Result<std::vector<signingInput>> keychainSigningInputs(const x509::Certificate& leaf,
                                                        std::span<const std::uint8_t> digest) {
  x509::Bytes digestCopy(digest.begin(), digest.end());
  switch (leaf.PublicKeyAlgorithm()) {
    case x509::KeyAlgorithm::kECDSA:
      return std::vector<signingInput>{{kSecKeyAlgorithmECDSASignatureDigestX962, digestCopy}};
    case x509::KeyAlgorithm::kRSA: {
      x509::Bytes digestInfo(sha256DigestInfoPrefix.begin(), sha256DigestInfoPrefix.end());
      digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
      return std::vector<signingInput>{{kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, std::move(digestInfo)},
                                       {kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, digestCopy}};
    }
    default:
      return Fail(NewError(fmt::format("signer: unsupported public key type {}", keyTypeName(leaf.PublicKey()))));
  }
}

std::string keyTokenID(SecKeyRef key) { return keyTokenAttribute(key).text; }

bool isCloudToken(std::string_view token) {
  for (std::string_view prefix : cloudTokenPrefixes) {
    if (token.starts_with(prefix)) return true;
  }
  return false;
}

// Moves the last input to the front when the key is on a cloud token, so RSA's [Raw, SHA256]
// becomes [SHA256, Raw]. Nothing is dropped, and the other order remains as a fallback. A single
// input, as for ECDSA, is returned unchanged.
std::vector<signingInput> preferredOrder(std::vector<signingInput> inputs, std::string_view token) {
  if (inputs.size() < 2 || !isCloudToken(token)) return inputs;
  std::vector<signingInput> ordered;
  ordered.push_back(std::move(inputs.back()));
  inputs.pop_back();
  for (signingInput& input : inputs) ordered.push_back(std::move(input));
  return ordered;
}

// Takes over the error's reference.
Error signatureError(CFErrorRef cfError) {
  cfRef<CFErrorRef> owned(cfError);
  if (!owned) return NewError("signer: SecKeyCreateSignature failed");
  CFIndex code = CFErrorGetCode(cfError);
  // Checked in any domain and reported at once, which makes signWithFirstAccepted stop instead of
  // prompting again with the next algorithm.
  if (code == errUserCanceled) return ErrUserCancelled;
  cfRef<CFStringRef> description(CFErrorCopyDescription(cfError));
  tokenError err{.domain = goString(CFErrorGetDomain(cfError)), .code = code, .desc = goString(description.get())};
  // The text has to be built before err is moved into the detail error.
  std::string text = err.Error();
  return NewDetailError(std::move(err), std::move(text));
}

// Applied only to the error left after every input was tried, so a token's own cancel code does
// not keep a later algorithm from succeeding. The domain is compared too, because another domain
// may use -4 for something else.
Error finalSignatureError(Error err) {
  const tokenError* token = As<tokenError>(err);
  if (token != nullptr && token->code == tkErrorCanceledByUser &&
      token->domain.find("CryptoTokenKit") != std::string::npos) {
    return ErrUserCancelled;
  }
  return err;
}

Result<x509::Bytes> createSignature(SecKeyRef key, SecKeyAlgorithm algorithm, const x509::Bytes& payload) {
  cfRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, payload.data(), static_cast<CFIndex>(payload.size())));
  // Filled in only on failure, with a reference that we own; signatureError takes it over and also
  // copes with null.
  CFErrorRef cfError = nullptr;
  cfRef<CFDataRef> signature(SecKeyCreateSignature(key, algorithm, data.get(), &cfError));
  if (!signature) return Fail(signatureError(cfError));
  const UInt8* bytes = CFDataGetBytePtr(signature.get());
  return x509::Bytes(bytes, bytes + CFDataGetLength(signature.get()));
}

// Returns the first signature obtained. Unsupported algorithms are skipped without touching the
// last error, so a real failure followed by an unsupported algorithm is still the one reported.
// The initial message survives only if no algorithm was supported.
Result<x509::Bytes> signWithFirstAccepted(SecKeyRef key, const std::vector<signingInput>& inputs) {
  Error last = NewError("signer: key does not support the required digest signing algorithm");
  for (const signingInput& input : inputs) {
    if (!SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeSign, input.algorithm)) continue;
    auto signature = createSignature(key, input.algorithm, input.payload);
    if (signature) return signature;
    last = signature.error();
    if (last == ErrUserCancelled) return Fail(last);
  }
  return Fail(finalSignatureError(last));
}

}  // namespace

std::string tokenError::Error() const { return fmt::format("signer: SecKeyCreateSignature: {} (code {})", desc, code); }

Result<std::vector<Certificate>> DarwinKeychainSigner::List(const RequestContext&) const {
  auto array = findIdentities();
  if (!array) return Fail(array.error());
  std::vector<Certificate> certs;
  if (!*array) return certs;
  CFIndex count = CFArrayGetCount(array->get());
  certs.reserve(static_cast<std::size_t>(count));
  for (CFIndex i = 0; i < count; ++i) {
    // An identity that cannot be read is skipped, so one broken entry does not cost the user the
    // rest of the list.
    auto cert = identityToCertificate(identityAt(array->get(), i));
    if (cert && IsSigningCertificate(*cert->Leaf)) certs.push_back(std::move(*cert));
  }
  return certs;
}

Result<DarwinKeychainSigner::foundIdentity> DarwinKeychainSigner::findIdentityByCertID(std::string_view certID) const {
  auto array = findIdentities();
  if (!array) return Fail(array.error());
  if (!*array) return Fail(ErrCertificateNotFound);
  CFIndex count = CFArrayGetCount(array->get());
  for (CFIndex i = 0; i < count; ++i) {
    SecIdentityRef identity = identityAt(array->get(), i);
    auto cert = identityToCertificate(identity);
    // What the listing leaves out cannot sign either: a page that knows the
    // fingerprint of a local CA must not get certificates issued with it.
    if (cert && cert->ID == certID && IsSigningCertificate(*cert->Leaf)) {
      // The identity is borrowed from the array, which is released on return. This retain supplies
      // the reference that the cfRef will later release.
      CFRetain(identity);
      return foundIdentity{cfRef<SecIdentityRef>(identity), std::move(*cert)};
    }
  }
  return Fail(ErrCertificateNotFound);
}

Result<x509::Bytes> DarwinKeychainSigner::Sign(const RequestContext&, std::string_view certID,
                                               std::span<const std::uint8_t> digest, HashFunction hash) const {
  // Hash and length are checked before anything touches the keychain, so an unusable request
  // causes no access to it. The fixed DigestInfo prefix also relies on both checks.
  if (hash != HashFunction::kSHA256) {
    return Fail(NewError(fmt::format(
        "signer: unsupported hash algorithm {} (only SHA-256 implemented for macOS Keychain)", hashName(hash))));
  }
  if (digest.size() != sha256Size) {
    return Fail(NewError(fmt::format("signer: SHA-256 digest must be {} bytes, got {}", sha256Size, digest.size())));
  }
  auto found = findIdentityByCertID(certID);
  if (!found) return Fail(found.error());
  // Prepared before the key is fetched for signing, so an unsupported key type ends here.
  auto inputs = keychainSigningInputs(*found->cert.Leaf, digest);
  if (!inputs) return Fail(inputs.error());
  cfRef<SecKeyRef> key;
  if (OSStatus status = SecIdentityCopyPrivateKey(found->identity.get(), key.out()); status != errSecSuccess) {
    return Fail(NewError(fmt::format("signer: SecIdentityCopyPrivateKey: OSStatus {}", status)));
  }
  std::string token = keyTokenID(key.get());
  return signWithFirstAccepted(key.get(), preferredOrder(std::move(*inputs), token));
}

}  // namespace corvelle::signer
