// Certificates made to order for tests: any subject, the extensions that
// signing and chain building look at, self-signed or issued by another test
// certificate's key. Failures throw, which GoogleTest reports as a failed test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "x509/certificate.h"

namespace corvelle::x509::testcerts {

using Key = std::shared_ptr<EVP_PKEY>;

Key NewECKey();  // P-256
Key NewRSAKey(int bits = 2048);
// A key of an algorithm without parameters, by OpenSSL's name ("ED25519", "ED448").
Key NewKey(const char* algorithm);

// Extension values use OpenSSL's configuration syntax (man 5 x509v3_config);
// an empty text leaves the extension out.
struct Template {
  int version = 3;  // 1 for a certificate without extensions
  // Attributes in order: type as short name ("CN", "O") or dotted OID, value.
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "Test"}};
  std::string basicConstraints{};     // "critical,CA:TRUE,pathlen:0"
  std::string keyUsage{};             // "critical,digitalSignature,nonRepudiation"
  std::string extKeyUsage{};          // "serverAuth,1.3.6.1.5.5.7.3.36"
  std::string authorityInfoAccess{};  // "caIssuers;URI:http://ca/x.cer,OCSP;URI:http://ocsp"
  std::chrono::sys_seconds notBefore = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(1));
  std::chrono::sys_seconds notAfter = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::hours(24));
  Key key{};  // the subject's key; a new P-256 key when null
  // Hash of the issuer's signature; null for keys that bring their own (Ed25519).
  const EVP_MD* digest = EVP_sha256();
};

struct Issued {
  CertificatePtr cert;
  Key key;  // private key of cert
};

// A certificate from `tmpl`, signed by `issuer`'s key under `issuer`'s
// subject name, or self-signed when issuer is null.
Issued Issue(const Template& tmpl, const Issued* issuer = nullptr);

// Certificates in the forms served behind CA Issuers URLs: PEM blocks of type
// CERTIFICATE, and a certificates-only PKCS#7 SignedData bundle in DER.
std::string PEM(const Certificate& cert);
// A private key as an unencrypted PEM block, as a keychain folder holds it.
std::string PrivateKeyPEM(const Key& key);
Bytes PKCS7Bundle(const std::vector<CertificatePtr>& certs);

}  // namespace corvelle::x509::testcerts
