#include "confirm/confirm.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "confirm/internal.h"
#include "confirm/pin.h"

namespace corvelle::confirm {
namespace {

// How wide a line of the message may be, in thirds of an em of its font
// (runeWidth): 50 em. The message is one text for a system dialog (macOS's)
// that cannot be told how to lay it out, so its lines are bounded here, by
// the widths a font draws at most; a page's text kept on one line cannot
// be broken into lines that start where the host's do. The Linux dialog
// program measures with the font it draws instead.
constexpr int maxLineWidth = 150;
// Lines a fact of the host's may take: it continues on indented lines
// rather than being cut, up to this many.
constexpr std::size_t maxHostLines = 3;
// Document names a batch's dialog shows; the rest are counted.
constexpr std::size_t maxNamesShown = 10;
constexpr std::string_view continuationIndent = "    ";
constexpr std::string_view ellipsis = "...";
// Characters past these many of a page's value are not sent to the Linux
// dialog, which cuts every line at its drawn width anyway.
constexpr std::size_t maxPageChars = 300;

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

bool inRanges(std::span<const range> ranges, char32_t r) {
  for (const range& h : ranges) {
    if (r >= h.first && r <= h.last) return true;
  }
  return false;
}

bool hidden(char32_t r) { return inRanges(hiddenRunes, r); }

// Widths in thirds of an em, each at least what the fonts of a desktop
// draw for its characters: the narrow ASCII characters (lower-case letters
// but m and w, digits, thin punctuation) within two thirds of an em, the
// other letters of the alphabetic scripts within one em, and everything
// else within two (CJK and fullwidth forms, emoji, other scripts, and the
// box that stands in for a character no font has), but for a few known
// glyphs drawn several ems wide (U+FDFD, the em dashes of U+2E3A and
// U+2E3B, cuneiform).
constexpr int narrowWidth = 2;
constexpr int normalWidth = 3;
constexpr int wideWidth = 6;
constexpr int veryWideWidth = 18;

constexpr range normalRunes[] = {
    {0x00A0, 0x06FF},  // Latin, IPA, combining marks, Greek, Cyrillic, Armenian, Hebrew, Arabic
    {0x1E00, 0x1FFF},  // Latin and Greek extended
    {0x2010, 0x2027},  // dashes, quotation marks, bullets, the ellipsis
};

constexpr range veryWideRunes[] = {
    {0x0BF0, 0x0BFA},   {0x2E3A, 0x2E3B},   {0xA9C1, 0xA9CD},   {0xFDFA, 0xFDFD},
    {0x12000, 0x1254F}, {0x13000, 0x1345F}, {0x1D800, 0x1DAAF},
};

int runeWidth(char32_t r) {
  if (r < 0x80) {
    constexpr std::string_view narrowPunctuation = " !\"$'(),-./:;?[\\]`{|}*_";
    const char c = static_cast<char>(r);
    const bool narrow = (c >= 'a' && c <= 'z' && c != 'm' && c != 'w') ||
                        (c >= '0' && c <= '9') ||
                        narrowPunctuation.find(c) != std::string_view::npos;
    return narrow ? narrowWidth : normalWidth;
  }
  if (inRanges(veryWideRunes, r)) return veryWideWidth;
  if (inRanges(normalRunes, r)) return normalWidth;
  return wideWidth;
}

int textWidth(std::string_view text) {
  int width = 0;
  while (!text.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(text);
    width += runeWidth(d.rune);
    text.remove_prefix(d.width);
  }
  return width;
}

// One character of a value as the dialog shows it: itself, or an escape
// such as \u202E for a hidden character and \xFF for a byte that is not
// UTF-8. Backslashes are left alone: file names hold them, and a page that
// writes "\u202E" as text gets the same harmless sight as the escape.
struct shownChar {
  std::string text;
  int width;  // at least what it takes on the line, in runeWidth's units
};

shownChar showChar(std::string_view rest, utf8::Decoded d) {
  std::string text;
  if (d.rune == utf8::kRuneError && d.width == 1) {
    text = fmt::format("\\x{:02X}", static_cast<unsigned char>(rest[0]));
  } else if (hidden(d.rune)) {
    text = d.rune <= 0xFFFF ? fmt::format("\\u{:04X}", static_cast<std::uint32_t>(d.rune))
                            : fmt::format("\\U{:08X}", static_cast<std::uint32_t>(d.rune));
  } else {
    return {std::string(rest.substr(0, d.width)), runeWidth(d.rune)};
  }
  const int width = textWidth(text);
  return {std::move(text), width};
}

// Spaces that only separate words, whatever their width.
bool spaceSeparator(char32_t r) {
  return r == 0x0020 || r == 0x00A0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// The value's characters as shown. A page's value also has every run of
// spaces folded to one space and none at its ends: runs of spaces are how
// a page pushes its own text onto lines of their own.
std::vector<shownChar> shownChars(std::string_view value, bool foldSpaces) {
  std::vector<shownChar> chars;
  while (!value.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(value);
    if (foldSpaces && spaceSeparator(d.rune)) {
      if (!chars.empty() && chars.back().text != " ") chars.push_back({" ", narrowWidth});
    } else {
      chars.push_back(showChar(value, d));
    }
    value.remove_prefix(d.width);
  }
  if (foldSpaces && !chars.empty() && chars.back().text == " ") chars.pop_back();
  return chars;
}

std::string joined(std::span<const shownChar> chars) {
  std::string text;
  for (const shownChar& c : chars) text.append(c.text);
  return text;
}

// The characters on one line of at most `width`, cut with an ellipsis where
// they do not fit. An escape is never split.
std::string fitted(std::span<const shownChar> chars, int width) {
  int total = 0;
  for (const shownChar& c : chars) total += c.width;
  if (total <= width) return joined(chars);
  const int room = width - textWidth(ellipsis);
  std::size_t n = 0;
  for (int used = 0; n < chars.size() && used + chars[n].width <= room; ++n) {
    used += chars[n].width;
  }
  while (n > 0 && chars[n - 1].text == " ") --n;
  return joined(chars.first(n)).append(ellipsis);
}

// The characters as lines of at most `width`, each broken after its last
// space or, without one, anywhere; at most maxHostLines of them, the last
// cut with an ellipsis when the value goes on.
std::vector<std::string> wrapped(std::span<const shownChar> chars, int width) {
  std::vector<std::string> lines;
  while (!chars.empty()) {
    if (lines.size() + 1 == maxHostLines) {
      lines.push_back(fitted(chars, width));
      break;
    }
    std::size_t n = 0, afterSpace = 0;
    for (int used = 0; n < chars.size() && used + chars[n].width <= width; ++n) {
      used += chars[n].width;
      if (chars[n].text == " ") afterSpace = n + 1;
    }
    if (n < chars.size() && afterSpace > 0) n = afterSpace;
    n = std::max<std::size_t>(n, 1);  // no character is wider than a line, but never stall
    lines.push_back(joined(chars.first(n)));
    chars = chars.subspan(n);
  }
  return lines;
}

// A fact of the host's after its label, continuing on indented lines.
void appendHostLine(std::string& message, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  const int width = maxLineWidth - std::max(textWidth(label), textWidth(continuationIndent));
  const std::vector<std::string> lines = wrapped(shownChars(value, false), width);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    message.append(i == 0 ? label : continuationIndent).append(lines[i]).append("\n");
  }
}

// A value the page wrote, on one line after `prefix`; `blank` stands for
// a value that shows nothing. The line starts with a left-to-right mark and
// the value sits in an isolate of its own, so that a right-to-left first
// letter can neither turn the line around nor move the prefix: the value's
// own escapes keep it from closing the isolate early.
void appendPageLine(std::string& message, std::string_view prefix, std::string_view value,
                    std::string_view blank = "") {
  const std::vector<shownChar> chars = shownChars(value, true);
  message.append(leftToRightMark)
      .append(prefix)
      .append(firstStrongIsolate)
      .append(chars.empty() ? blank : fitted(chars, maxLineWidth - textWidth(prefix)))
      .append(popDirectionalIsolate)
      .append("\n");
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

// dd/mm/aaaa, in UTC as the certificate states it.
std::string dateText(std::chrono::sys_seconds t) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:02}/{:02}/{:04}", static_cast<unsigned>(date.day()),
                     static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
}

void appendSite(std::string& message, std::string_view origin) {
  if (!origin.empty()) appendPageLine(message, "Site: ", originProper(origin));
}

}  // namespace

// The host's facts first, the page's names last, each on a line that
// begins with "- ": whatever a page writes, it cannot push the certificate
// out of sight or read as a line of the host's.
std::string buildMessage(const Request& request) {
  std::string message = "Um site esta solicitando sua assinatura digital.\n\n";
  appendHostLine(message, "Certificado: ", request.CertificateLabel);
  appendHostLine(message, "Emitido por: ", request.CertificateIssuer);
  if (request.CertificateNotAfter) {
    message.append("Valido ate: ").append(dateText(*request.CertificateNotAfter)).append("\n");
  }
  appendSite(message, request.Origin);
  const std::vector<std::string>& hints = request.DocumentHints;
  if (!hints.empty()) {
    message.append(fmt::format("Documentos ({}):\n", hints.size()));
    const std::size_t shown = std::min(hints.size(), maxNamesShown);
    for (std::size_t i = 0; i < shown; ++i) appendPageLine(message, "- ", hints[i], "(sem nome)");
    if (const std::size_t more = hints.size() - shown; more == 1) {
      message.append("... e mais 1 documento\n");
    } else if (more > 1) {
      message.append(fmt::format("... e mais {} documentos\n", more));
    }
  } else if (!request.DocumentHint.empty()) {
    message.append("Documento:\n");
    appendPageLine(message, "- ", request.DocumentHint, "(sem nome)");
  }
  message.append("\nDeseja continuar?");
  return message;
}

namespace {

// A fact of the host's as one value, escapes and all.
std::string hostValue(std::string_view value) { return joined(shownChars(value, false)); }

// A page's value as sent to the dialog: its spaces folded, cut after
// maxPageChars characters.
std::string pageValue(std::string_view value) {
  const std::vector<shownChar> chars = shownChars(value, true);
  if (chars.empty()) return "(sem nome)";
  if (chars.size() <= maxPageChars) return joined(chars);
  return joined(std::span(chars).first(maxPageChars)).append(ellipsis);
}

void addFact(dialogContent& content, std::string label, std::string_view value) {
  if (!value.empty()) content.facts.emplace_back(std::move(label), hostValue(value));
}

void addSite(dialogContent& content, std::string_view origin) {
  if (!origin.empty()) addFact(content, "Site", originProper(origin));
}

}  // namespace

// The document names are the page's own words: the host states how many
// there are among its facts, and the names stand apart, under a caption
// that says the site gave them.
dialogContent consentContent(const Request& request) {
  dialogContent content{.intro = "Um site esta solicitando sua assinatura digital.",
                        .question = "Deseja continuar?"};
  addFact(content, "Certificado", request.CertificateLabel);
  addFact(content, "Emitido por", request.CertificateIssuer);
  if (request.CertificateNotAfter) {
    addFact(content, "Valido ate", dateText(*request.CertificateNotAfter));
  }
  addSite(content, request.Origin);
  std::vector<std::string_view> names(request.DocumentHints.begin(), request.DocumentHints.end());
  if (names.empty() && !request.DocumentHint.empty()) names.push_back(request.DocumentHint);
  if (names.empty()) return content;
  addFact(content, "Documentos", std::to_string(names.size()));
  content.pageLabel = names.size() == 1 ? "Nome dado pelo site:" : "Nomes dados pelo site:";
  const std::size_t shown = std::min(names.size(), maxNamesShown);
  for (std::size_t i = 0; i < shown; ++i) content.pageValues.push_back(pageValue(names[i]));
  if (const std::size_t more = names.size() - shown; more == 1) {
    content.more = "... e mais 1 documento";
  } else if (more > 1) {
    content.more = fmt::format("... e mais {} documentos", more);
  }
  return content;
}

dialogContent pinContent(const PINRequest& request) {
  dialogContent content;
  if (!request.FirefoxProfile.empty()) {
    content.intro = "Digite a senha principal do Firefox para assinar.";
    addFact(content, "Perfil do Firefox", request.FirefoxProfile);
  } else {
    content.intro = request.ForSignature
                        ? "O token pede o PIN para esta assinatura. Digite o PIN para assinar."
                        : "Digite o PIN do token para assinar.";
    addFact(content, "Token", request.TokenLabel);
  }
  addFact(content, "Certificado", request.CertificateLabel);
  addSite(content, request.Origin);
  if (request.ForSignature && !request.DocumentHint.empty()) {
    content.pageLabel = "Nome dado pelo site:";
    content.pageValues.push_back(pageValue(request.DocumentHint));
  }
  content.warning = hostValue(request.Warning);
  return content;
}

}  // namespace corvelle::confirm
