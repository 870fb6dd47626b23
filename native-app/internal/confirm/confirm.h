// Asks the user, in a modal system dialog, whether to sign.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "context/context.h"

namespace corvelle::confirm {

// What the dialog names. Empty texts and an empty list leave their lines out.
// The certificate's facts come from the host and are shown first; the
// document names and the origin come from the page, which may write
// anything, so each is shown on one line of bounded width after the host's
// lines: white-space runs fold to one space, a long value is cut with "...",
// characters that would break a line, reorder or hide text appear as escapes
// (\u202E), a batch names its first documents only, and the origin is shown
// as scheme://host[:port] only.
struct Request {
  std::string DocumentHint{};                // shown only when DocumentHints is empty
  std::vector<std::string> DocumentHints{};  // one per batch document, "(sem nome)" if empty
  std::string CertificateLabel{};            // the name the certificate was issued to
  std::string CertificateIssuer{};           // the name of who issued it
  // When it ends: with the issuer, what tells apart two certificates of
  // one person.
  std::optional<std::chrono::sys_seconds> CertificateNotAfter{};
  std::string Origin{};
};

// Shows the dialog and blocks until it ends: true when the user chose to
// sign, false when the user cancelled, an error when the dialog failed or
// `ctx` was cancelled while it was open. An error is never consent.
Result<bool> Confirm(const context::Context& ctx, const Request& request);

}  // namespace corvelle::confirm
