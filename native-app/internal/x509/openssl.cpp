/*
 * Renders OpenSSL's queued errors and object identifiers as text.
 */
#include "x509/openssl.h"

#include <string>

#include <openssl/err.h>

namespace corvelle::x509 {

Error OpenSSLError(std::string_view what) {
  // Takes the oldest entry before the queue is cleared; an empty queue gives 0 and ends as
  // "unknown error".
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* lib = code ? ERR_lib_error_string(code) : nullptr;
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string text(what);
  text += ": ";
  if (lib) text.append(lib).append(": ");
  text += reason ? reason : "unknown error";
  return NewError(std::move(text));
}

std::string OIDText(const ASN1_OBJECT* obj) {
  const int n = OBJ_obj2txt(nullptr, 0, obj, 1);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(text.data(), n + 1, obj, 1);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace corvelle::x509
