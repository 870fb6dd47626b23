// Pieces of chain building shared by this package's source units and its
// tests; nothing outside the package uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "x509/certificate.h"

namespace corvelle::chain {

inline constexpr std::size_t maxIssuers = 6;
inline constexpr std::size_t maxBodySize = 1 << 20;

// The first entry of `list`, in list order, that issued `cert`; null if none.
x509::CertificatePtr findIssuerIn(const std::vector<x509::CertificatePtr>& list,
                                  const x509::Certificate& cert);

// The certificates in downloaded content, first reading that succeeds: the
// first PEM block of any type in place of the bytes, then concatenated DER
// certificates, then a PKCS#7 bundle in BER or DER. Empty when nothing reads.
std::vector<x509::CertificatePtr> parseCertificates(std::span<const std::uint8_t> bytes);

}  // namespace corvelle::chain
