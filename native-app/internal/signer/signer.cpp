/*
 * Helpers on top of the Signer interface. FindListed picks one record from a signer's list by ID,
 * ConfirmationRequest turns such a record into what the user is asked to approve, and hashName
 * words a hash for messages.
 */
#include "signer/signer.h"

#include <fmt/format.h>

#include "signer/internal.h"
#include "x509/text.h"

namespace corvelle::signer {

std::string hashName(HashFunction hash) {
  switch (hash) {
    case HashFunction::kSHA256: return "SHA-256";
    case HashFunction::kSHA384: return "SHA-384";
    case HashFunction::kSHA512: return "SHA-512";
  }
  // A value outside the enumerators still gets a text: 7 becomes "hash function 7".
  return fmt::format("hash function {}", static_cast<int>(hash));
}

Result<Certificate> FindListed(const Signer& signer, const RequestContext& ctx,
                               std::string_view certID) {
  auto certificates = signer.List(ctx);
  if (!certificates) return Fail(Wrap(certificates.error(), "signer: list certificates"));
  for (Certificate& cert : *certificates) {
    // The first match wins. A record without Leaf is passed over even when its ID fits, because
    // ConfirmationRequest dereferences Leaf unchecked.
    if (cert.ID == certID && cert.Leaf) return std::move(cert);
  }
  return Fail(ErrCertificateNotFound);
}

confirm::Request ConfirmationRequest(const Certificate& cert) {
  const x509::Certificate& leaf = *cert.Leaf;
  return {.CertificateLabel = leaf.SubjectCommonName(),
          .CertificateIssuer = leaf.IssuerCommonName().empty() ? x509::IssuerText(leaf)
                                                               : leaf.IssuerCommonName(),
          .CertificateNotAfter = leaf.NotAfter()};
}

}  // namespace corvelle::signer
