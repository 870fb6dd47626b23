/*
 * Turns one List call into a diagnostic report: a failure goes into the single source's Err and
 * leaves no certificates, while a success moves each listed certificate in with Omission::kNone.
 */
#include "signer/diagnosis.h"

#include <utility>

namespace corvelle::signer {

KeyStoreReport ReportListed(const Signer& signer, std::string source) {
  KeyStoreReport report{.Sources = {KeySource{.Name = std::move(source), .Path = "", .Err = {}}},
                        .Tokens = {},
                        .Certificates = {}};
  auto listed = signer.List(RequestContext::Background());
  if (!listed) {
    report.Sources[0].Err = listed.error();
    return report;
  }
  for (Certificate& cert : *listed) {
    report.Certificates.push_back(
        FoundCertificate{.Cert = std::move(cert), .Token = "", .Omitted = Omission::kNone, .Err = {}});
  }
  return report;
}

}  // namespace corvelle::signer
