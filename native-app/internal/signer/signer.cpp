#include "signer/signer.h"

namespace corvelle::signer {

Result<Certificate> FindListed(const Signer& signer, const RequestContext& ctx,
                               std::string_view certID) {
  auto certificates = signer.List(ctx);
  if (!certificates) return Fail(Wrap(certificates.error(), "signer: list certificates"));
  for (Certificate& cert : *certificates) {
    if (cert.ID == certID && cert.Leaf) return std::move(cert);
  }
  return Fail(ErrCertificateNotFound);
}

}  // namespace corvelle::signer
