// Pieces of the confirmation dialog shared by this package's source units
// and its tests; nothing outside the package uses them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "confirm/confirm.h"
#include "confirm/pin.h"
#include "context/context.h"

namespace corvelle::confirm {

// The dialog's text, lines separated by single line feeds. Every value is
// on lines of its own and shown literally (see confirm.h).
std::string buildMessage(const Request& request);

// The PIN prompt's text, under the same rules.
std::string buildPINMessage(const PINRequest& request);

// `text` as one AppleScript string literal that reads back as exactly `text`.
std::string quoteAppleScript(std::string_view text);

}  // namespace corvelle::confirm
