// Pieces of the confirmation dialog shared by this package's source units
// and its tests; nothing outside the package uses them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "confirm/confirm.h"
#include "confirm/pin.h"
#include "context/context.h"

namespace corvelle::confirm {

// What keeps a page's value from changing the direction of its line: a
// left-to-right mark before the line, and the value inside an isolate.
inline constexpr std::string_view leftToRightMark = "\u200E";
inline constexpr std::string_view firstStrongIsolate = "\u2068";
inline constexpr std::string_view popDirectionalIsolate = "\u2069";

// The dialog's text, lines separated by single line feeds. Every value is
// on lines of its own and shown literally (see confirm.h).
std::string buildMessage(const Request& request);

// What a dialog window shows, for a dialog program that lays it out itself:
// the host's facts apart from the values a page gave. Every value is
// already shown literally: characters that break, reorder or hide text are
// escapes, a page's value has its spaces folded and is cut after some
// hundreds of characters; the program still cuts each line at its drawn
// width.
struct dialogContent {
  std::string intro{};                                       // the host's first line
  std::vector<std::pair<std::string, std::string>> facts{};  // label, value
  std::string pageLabel{};                // the caption over the page's values
  std::vector<std::string> pageValues{};  // "(sem nome)" for a blank one
  std::string more{};                     // "... e mais 3 documentos"
  std::string warning{};                  // "PIN incorreto"
  std::string question{};                 // the line over the buttons
};

dialogContent consentContent(const Request& request);
dialogContent pinContent(const PINRequest& request);

// `text` as one AppleScript string literal that reads back as exactly `text`.
std::string quoteAppleScript(std::string_view text);

}  // namespace corvelle::confirm
