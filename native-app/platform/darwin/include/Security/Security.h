/* The part of the Security framework that the keychain signer calls,
 * declared for systems that lack the framework, with the framework's names
 * and C signatures. Behind it is an in-process keychain whose identities the
 * tests (or the start-up loader) put there. */
#ifndef CORVELLE_STANDIN_SECURITY_H
#define CORVELLE_STANDIN_SECURITY_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StandinSecIdentity* SecIdentityRef;
typedef struct StandinSecCertificate* SecCertificateRef;
typedef struct StandinSecKey* SecKeyRef;
typedef CFStringRef SecKeyAlgorithm;

typedef CFIndex SecKeyOperationType;
enum { kSecKeyOperationTypeSign = 0 };

enum {
  errSecSuccess = 0,
  errSecUserCanceled = -128,
  errSecItemNotFound = -25300,
};

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassIdentity;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitAll;
extern const CFStringRef kSecReturnRef;
extern const CFStringRef kSecAttrTokenID;

extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256;

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
OSStatus SecIdentityCopyCertificate(SecIdentityRef identityRef, SecCertificateRef* certificateRef);
OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identityRef, SecKeyRef* privateKeyRef);
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
CFDictionaryRef SecKeyCopyAttributes(SecKeyRef key);
Boolean SecKeyIsAlgorithmSupported(SecKeyRef key, SecKeyOperationType operation,
                                   SecKeyAlgorithm algorithm);
CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign,
                                CFErrorRef* error);

#ifdef __cplusplus
}
#endif

#endif
