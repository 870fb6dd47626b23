// Go-style %q quoting of texts, as used in error messages that name a value
// the peer sent ("unknown request type: \"ping\"").
#pragma once

#include <string>
#include <string_view>

namespace corvelle {

// Double-quoted text with backslash escapes for quotation marks, backslashes
// and non-printable characters: \a \b \f \n \r \t \v, \xNN for other control
// bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// non-printable code points. Printable UTF-8 is copied as it stands.
std::string Quote(std::string_view text);

}  // namespace corvelle
