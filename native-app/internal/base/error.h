// Errors are values. An Error is a cheap shared handle to an immutable error
// record; a null handle means "no error". Fixed errors are made once and
// compared by identity; detail is added by wrapping, which keeps the cause
// reachable for Is and As.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvelle {

class Error {
 public:
  Error() = default;

  explicit operator bool() const { return rep_ != nullptr; }

  // The full text, causes included. Empty for the null error.
  const std::string& text() const;

  // The wrapped cause, or the null error.
  Error cause() const;

  // Identity, not text: two errors with equal texts are different errors.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  template <class T>
  struct DetailRep;
  friend struct ErrorAccess;

  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  virtual ~Rep() = default;
  std::string text;
  Error cause;
};

template <class T>
struct Error::DetailRep : Error::Rep {
  T detail;
};

// The one door to an error's representation, for the factories below.
struct ErrorAccess {
  static Error Make(std::string text, Error cause) {
    auto rep = std::make_shared<Error::Rep>();
    rep->text = std::move(text);
    rep->cause = std::move(cause);
    return Error(std::move(rep));
  }
  template <class T>
  static Error MakeDetail(T detail, std::string text, Error cause) {
    auto rep = std::make_shared<Error::DetailRep<T>>();
    rep->text = std::move(text);
    rep->cause = std::move(cause);
    rep->detail = std::move(detail);
    return Error(std::move(rep));
  }
  template <class T>
  static const T* FindDetail(const Error& err) {
    for (const Error::Rep* r = err.rep_.get(); r; r = r->cause.rep_.get()) {
      if (auto* d = dynamic_cast<const Error::DetailRep<T>*>(r)) return &d->detail;
    }
    return nullptr;
  }
};

// Fallible operations return a value or an error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A new error with its own identity.
Error NewError(std::string text);

// "prefix: <cause text>", with the cause linked.
Error Wrap(Error cause, std::string_view prefix);

// An error with the given full text that wraps cause; for formats where the
// cause's text is not simply appended ("%w: %q" and the like). The caller
// writes the cause's text into `text` itself.
Error WrapText(Error cause, std::string text);

// An error that carries a typed detail, found again with As<T>.
template <class T>
Error NewDetailError(T detail, std::string text, Error cause = {}) {
  return ErrorAccess::MakeDetail(std::move(detail), std::move(text), std::move(cause));
}

// Whether err is target or wraps it, by identity.
bool Is(Error err, const Error& target);

// The first detail of type T along err's chain of causes, or nullptr.
template <class T>
const T* As(const Error& err) {
  return ErrorAccess::FindDetail<T>(err);
}

// Errorf-style helper: formats text with fmt and wraps cause. The format must
// contain the cause's text where %w would stand, e.g.
//   Errorf(cause, "install: write {}: {}", path, cause.text()).
template <class... Args>
Error Errorf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return WrapText(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace corvelle

template <>
struct fmt::formatter<corvelle::Error> : fmt::formatter<std::string_view> {
  auto format(const corvelle::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.text(), ctx);
  }
};
