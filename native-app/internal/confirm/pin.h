// Asks the user for a token's PIN, for key stores that do not ask by
// themselves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "context/context.h"

namespace corvelle::confirm {

// A PIN as the user typed it. Move-only, and its bytes are wiped when it
// goes, so it lives no longer than the login that needs it.
class PIN {
 public:
  explicit PIN(std::string text) : text_(std::move(text)) {}
  PIN(PIN&& other) noexcept;
  PIN& operator=(PIN&& other) noexcept;
  PIN(const PIN&) = delete;
  PIN& operator=(const PIN&) = delete;
  ~PIN();

  std::string_view view() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// What the prompt names. Warning, when set, is one extra line such as
// "PIN incorreto".
struct PINRequest {
  std::string TokenLabel{};
  std::string CertificateLabel{};
  std::string Origin{};
  std::string Warning{};
  // The key wants the PIN again for this one signature, beyond the token's
  // login; the prompt says so and names the document it is for.
  bool ForSignature = false;
  std::string DocumentHint{};
  // The token is the certificate database of this Firefox profile: the
  // prompt asks for Firefox's primary password and names the profile.
  std::string FirefoxProfile{};
};

// Shows the prompt and blocks until it ends: the PIN typed (never empty: the
// prompt does not accept an empty one), std::nullopt when the user
// cancelled, an error when the prompt failed or ctx was cancelled while it
// was open.
Result<std::optional<PIN>> AskPIN(const context::Context& ctx, const PINRequest& request);

// While it lives, a window tells the user to type the PIN on the reader's
// own PIN pad, with the facts of the prompt; it closes when the object goes
// or ctx is cancelled. Showing it is best effort: a notice that cannot
// appear fails nothing. Where the system asks for the PIN itself (macOS),
// it shows nothing.
class PINPadNotice {
 public:
  PINPadNotice(const context::Context& ctx, const PINRequest& request);
  ~PINPadNotice();
  PINPadNotice(const PINPadNotice&) = delete;
  PINPadNotice& operator=(const PINPadNotice&) = delete;

 private:
  std::function<void()> cancel_;
  std::thread thread_;
};

}  // namespace corvelle::confirm
