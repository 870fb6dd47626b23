// Whether one certificate issued another, as chain building decides it.
#pragma once

#include "x509/certificate.h"

namespace corvelle::x509 {

// Whether `candidate` issued `child`: the candidate's subject is the child's
// issuer byte for byte (no normalisation of case, spacing or attribute
// order), the candidate may sign certificates, and its key verifies the
// child's signature. A candidate may sign certificates unless it is a version
// 3 certificate without basic constraints, its basic constraints deny being a
// CA, its key usage lacks keyCertSign, or its key is neither RSA, ECDSA nor
// Ed25519. Signatures over MD2, MD5 or SHA-1 are refused whatever the key.
bool isIssuerOf(const Certificate& child, const Certificate& candidate);

// Whether `cert` passes isIssuerOf as its own candidate. A self-issued
// end-entity certificate is therefore not self-signed.
bool isSelfSigned(const Certificate& cert);

}  // namespace corvelle::x509
