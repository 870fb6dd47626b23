// Asks the user, in a modal system dialog, whether to sign.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/context.h"

namespace corvelle::confirm {

// What the dialog names. Empty texts and an empty list leave their lines out.
// Pages write most of these values, so each is shown on lines of its own and
// literally: characters that would break a line, reorder or hide text appear
// as escapes (\u202E), long values continue on indented lines, and the
// origin is shown as scheme://host[:port] only.
struct Request {
  std::string DocumentHint{};                // shown only when DocumentHints is empty
  std::vector<std::string> DocumentHints{};  // one line per batch document, "(sem nome)" if empty
  std::string CertificateLabel{};
  std::string Origin{};
};

// Shows the dialog and blocks until it ends: true when the user chose to
// sign, false when the user cancelled, an error when the dialog failed or
// `ctx` was cancelled while it was open. An error is never consent.
Result<bool> Confirm(const context::Context& ctx, const Request& request);

}  // namespace corvelle::confirm
