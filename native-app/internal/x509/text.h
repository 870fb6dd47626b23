// The text forms in which certificate names and dates are shown to the page.
#pragma once

#include <chrono>
#include <string>

#include <openssl/types.h>

#include "x509/certificate.h"

namespace corvelle::x509 {

// The RFC 2253 form of a distinguished name. The nine common attribute types
// come first in a fixed order (SERIALNUMBER, CN, OU, O, POSTALCODE, STREET,
// L, ST, C), each type as one element whose values are joined by "+"; CN and
// SERIALNUMBER keep only their last value. Every other attribute follows as
// its own element, latest first, as "<dotted OID>=#<hex DER>" with the value
// re-encoded from its text, so the form does not depend on how the issuer
// chose to encode it.
std::string NameText(const X509_NAME* name);

std::string SubjectText(const Certificate& cert);
std::string IssuerText(const Certificate& cert);

// RFC 3339 in UTC with whole seconds: "2031-07-15T23:59:59Z".
std::string TimeText(std::chrono::sys_seconds t);

}  // namespace corvelle::x509
