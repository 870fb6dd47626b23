/*
 * Builds immutable error records and follows their links; each factory here ends in
 * ErrorAccess::Make, and the null error ends the walk in Is.
 */
#include "base/error.h"

namespace corvelle {

const std::string& Error::text() const {
  // Gives the null error a string that outlives the call, since text() returns a reference.
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

Error NewError(std::string text) { return ErrorAccess::Make(std::move(text), Error()); }

Error WrapText(Error cause, std::string text) {
  return ErrorAccess::Make(std::move(text), std::move(cause));
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return WrapText(std::move(cause), std::move(text));
}

bool Is(Error err, const Error& target) {
  for (; err; err = err.cause()) {
    if (err == target) return true;
  }
  return false;
}

}  // namespace corvelle
