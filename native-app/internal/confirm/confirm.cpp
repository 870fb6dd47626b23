#include "confirm/confirm.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "confirm/internal.h"
#include "confirm/pin.h"

namespace corvelle::confirm {
namespace {

// Characters of a value shown on one line; longer values continue on
// indented lines, so the dialog stays narrow enough for its buttons to show.
constexpr std::size_t maxValueWidth = 60;
constexpr std::string_view continuationIndent = "    ";

struct range {
  char32_t first, last;
};

// Characters that act on the text around them instead of showing: controls
// (C0, DEL, C1), the line and paragraph separators, every format character
// (zero-width ones, bidirectional embeddings, overrides and isolates, the
// byte order mark, tags, ...), and the fillers that are letters drawing
// nothing. A page could use them to break a value into lines that look like
// the dialog's own, to reorder what is read, or to hide part of a value.
constexpr range hiddenRunes[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180E, 0x180E},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0x3164, 0x3164},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool hidden(char32_t r) {
  for (const range& h : hiddenRunes) {
    if (r >= h.first && r <= h.last) return true;
  }
  return false;
}

// One character of a value as the dialog shows it: itself, or an escape
// such as \u202E for a hidden character and \xFF for a byte that is not
// UTF-8. Backslashes are left alone: file names hold them, and a page that
// writes "\u202E" as text gets the same harmless sight as the escape.
struct shownChar {
  std::string text;
  std::size_t width;  // characters it takes on the line
};

shownChar showChar(std::string_view rest, utf8::Decoded d) {
  std::string text;
  if (d.rune == utf8::kRuneError && d.width == 1) {
    text = fmt::format("\\x{:02X}", static_cast<unsigned char>(rest[0]));
  } else if (hidden(d.rune)) {
    text = d.rune <= 0xFFFF ? fmt::format("\\u{:04X}", static_cast<std::uint32_t>(d.rune))
                            : fmt::format("\\U{:08X}", static_cast<std::uint32_t>(d.rune));
  } else {
    return {std::string(rest.substr(0, d.width)), 1};
  }
  const std::size_t width = text.size();
  return {std::move(text), width};
}

// The value as lines of at most maxValueWidth characters, broken after the
// last space that fits, or anywhere in a longer run without spaces. An
// escape is never split. Nothing is dropped: a space at a break stays at the
// end of its line.
std::vector<std::string> valueLines(std::string_view value) {
  std::vector<std::string> lines(1);
  std::size_t width = 0;
  std::size_t breakAt = 0, widthAtBreak = 0;  // just after the line's last space
  while (!value.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(value);
    const shownChar c = showChar(value, d);
    value.remove_prefix(d.width);
    while (width > 0 && width + c.width > maxValueWidth) {
      std::string& line = lines.back();
      const std::size_t at = breakAt > 0 ? breakAt : line.size();
      std::string rest = line.substr(at);
      line.resize(at);
      lines.push_back(std::move(rest));
      width -= breakAt > 0 ? widthAtBreak : width;
      breakAt = widthAtBreak = 0;
    }
    lines.back().append(c.text);
    width += c.width;
    if (c.text == " ") {
      breakAt = lines.back().size();
      widthAtBreak = width;
    }
  }
  return lines;
}

// Appends label and value on a line of their own, continuation lines
// indented so that no part of a value can pass for a line of the dialog.
void appendLine(std::string& message, std::string_view label, std::string_view value) {
  const std::vector<std::string> lines = valueLines(value);
  message.append(label).append(lines[0]).append("\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    message.append(continuationIndent).append(lines[i]).append("\n");
  }
}

// The origin proper, scheme://host[:port]: user information, path, query
// and fragment would let "https://www.gov.br:443@evil.example/" read as
// www.gov.br. The host kept is the one after the last "@", as URL parsers
// take it.
std::string originProper(std::string_view origin) {
  const std::size_t schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(origin);
  const std::size_t hostStart = schemeEnd + 3;
  const std::size_t hostEnd = std::min(origin.find_first_of("/?#", hostStart), origin.size());
  std::string_view authority = origin.substr(hostStart, hostEnd - hostStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return std::string(origin.substr(0, hostStart)).append(authority);
}

}  // namespace

std::string buildMessage(const Request& request) {
  std::string message = "Um site esta solicitando sua assinatura digital.\n\n";
  if (!request.Origin.empty()) appendLine(message, "Site: ", originProper(request.Origin));
  if (!request.DocumentHints.empty()) {
    message.append(fmt::format("Documentos ({}):\n", request.DocumentHints.size()));
    for (const std::string& hint : request.DocumentHints) {
      appendLine(message, "- ", hint.empty() ? "(sem nome)" : hint);
    }
  } else if (!request.DocumentHint.empty()) {
    appendLine(message, "Documento: ", request.DocumentHint);
  }
  if (!request.CertificateLabel.empty()) {
    appendLine(message, "Certificado: ", request.CertificateLabel);
  }
  message.append("\nDeseja continuar?");
  return message;
}

std::string buildPINMessage(const PINRequest& request) {
  std::string message = request.ForSignature
                            ? "O token pede o PIN para esta assinatura. Digite o PIN para assinar.\n\n"
                            : "Digite o PIN do token para assinar.\n\n";
  if (!request.Origin.empty()) appendLine(message, "Site: ", originProper(request.Origin));
  if (request.ForSignature && !request.DocumentHint.empty()) {
    appendLine(message, "Documento: ", request.DocumentHint);
  }
  if (!request.TokenLabel.empty()) appendLine(message, "Token: ", request.TokenLabel);
  if (!request.CertificateLabel.empty()) {
    appendLine(message, "Certificado: ", request.CertificateLabel);
  }
  if (!request.Warning.empty()) {
    message.append("\n");
    appendLine(message, "Atencao: ", request.Warning);
  }
  // The entry box follows the text's last line.
  while (message.back() == '\n') message.pop_back();
  return message;
}

}  // namespace corvelle::confirm
