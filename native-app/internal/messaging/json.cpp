/*
 * Reads JSON text by hand over one shared position, pos_, and writes JSON strings for the encoder.
 * Callers look at the next byte with peek, which skips white space, then pick a method that starts
 * at that byte. The first syntax error is kept and makes peek return '\0' from then on, so the
 * loops built on it run out by themselves. A type error recorded by mismatch stops nothing: the
 * value is skipped with its syntax checked, and reading goes on.
 */
#include "messaging/json.h"

#include <array>

#include <fmt/format.h>

#include "base/utf8.h"

namespace corvelle::messaging::json {
namespace {

// The deepest nesting of arrays and objects accepted anywhere in a document.
constexpr std::size_t kMaxDepth = 10000;

constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that stand for themselves inside a string literal, in either direction.
constexpr std::array<bool, 256> plainTable(std::string_view alsoSpecial) {
  // Bytes from 0x80 up stay false, which sends them through the UTF-8 decoder in both directions.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  for (char c : alsoSpecial) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr auto kDecodePlain = plainTable("");
constexpr auto kEncodePlain = plainTable("<>&");

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control bytes and bytes outside ASCII are shown in hex, so a newline reads '\x0a' and the
// message stays printable.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return c == '\'' ? "'\\''" : fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

const Error errWrongType = NewError("json: value of the wrong type");

char Scanner::peek() {
  if (failed()) return '\0';
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  return pos_ < in_.size() ? in_[pos_] : '\0';
}

void Scanner::syntaxError(std::string_view context) {
  // The first error stays; skipValue counts on this when it reports again after key() has already
  // failed.
  if (failed()) return;
  syntaxError_ = pos_ >= in_.size()
                     ? NewError("unexpected end of JSON input")
                     : NewError(fmt::format("invalid character {} {}", describe(in_[pos_]), context));
}

bool Scanner::expect(char c, std::string_view context) {
  if (consume(c)) return true;
  syntaxError(context);
  return false;
}

bool Scanner::consume(char c) {
  // The last two tests matter when c is '\0', which peek also returns at the end of the input and
  // after an error.
  if (peek() != c || failed() || pos_ >= in_.size()) return false;
  ++pos_;
  return true;
}

void Scanner::expectEnd() {
  // A NUL byte left in the input looks like the end to peek, so the position is compared as well.
  if (peek() != '\0' || pos_ < in_.size()) syntaxError("after top-level value");
}

bool Scanner::consumeNull() { return parseLiteral("null"); }

// Starts at pos_ without skipping white space, so a peek must come first. It does not look past
// the word: in "nullx" the x is left for the caller's next check to refuse.
bool Scanner::parseLiteral(std::string_view word) {
  for (char want : word) {
    if (pos_ >= in_.size() || in_[pos_] != want) {
      syntaxError(fmt::format("in literal {} (expecting {})", word, describe(want)));
      return false;
    }
    ++pos_;
  }
  return true;
}

// Only moves pos_ over the number and never computes a value, so 1e999 passes like any other.
bool Scanner::parseNumber() {
  auto digits = [&] {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    return pos_ > start;
  };
  auto at = [&](char c) { return pos_ < in_.size() && in_[pos_] == c; };
  if (at('-')) ++pos_;
  // A leading zero ends the integer part. In 01 the number is just 0, and the 1 is refused by
  // whichever caller next expects a comma, a closing bracket or the end.
  if (at('0')) {
    ++pos_;
  } else if (!digits()) {
    syntaxError("in numeric literal");
    return false;
  }
  if (at('.')) {
    ++pos_;
    if (!digits()) {
      syntaxError("after decimal point in numeric literal");
      return false;
    }
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (!digits()) {
      syntaxError("in exponent of numeric literal");
      return false;
    }
  }
  return true;
}

// Reads the escape after a backslash. A \u escape of a UTF-16 surrogate that
// is not part of a valid pair yields U+FFFD, and what follows it is read on
// its own.
bool Scanner::parseEscape(std::string& out) {
  if (pos_ >= in_.size()) {
    // No context is needed here, because at the end of the input syntaxError uses its fixed text.
    syntaxError("");
    return false;
  }
  const char c = in_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default:
      // Steps back onto the offending character, since syntaxError describes the byte at pos_.
      --pos_;
      syntaxError("in string escape code");
      return false;
  }
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > in_.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int h = hexValue(in_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  const int unit = hex4(pos_);
  if (unit < 0) {
    while (pos_ < in_.size() && hexValue(in_[pos_]) >= 0) ++pos_;
    syntaxError("in \\u hexadecimal character escape");
    return false;
  }
  pos_ += 4;
  char32_t rune = static_cast<char32_t>(unit);
  if (rune >= 0xD800 && rune <= 0xDFFF) {
    // Only a high surrogate can open a pair, and six more bytes must be there before they are
    // looked at.
    const bool pairs = rune < 0xDC00 && pos_ + 6 <= in_.size() && in_[pos_] == '\\' &&
                       in_[pos_ + 1] == 'u';
    const int low = pairs ? hex4(pos_ + 2) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
      pos_ += 6;
    } else {
      rune = utf8::kRuneError;
    }
  }
  utf8::AppendRune(out, rune);
  return true;
}

// Copies runs of plain bytes in one go and stops only at a quote, a backslash, a control byte or a
// byte outside ASCII. On failure, out keeps the part read so far.
bool Scanner::parseString(std::string& out) {
  out.clear();
  if (!expect('"', "looking for beginning of string")) return false;
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && kDecodePlain[static_cast<unsigned char>(in_[pos_])]) ++pos_;
    out.append(in_.data() + start, pos_ - start);
    if (pos_ >= in_.size()) {
      syntaxError("");
      return false;
    }
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!parseEscape(out)) return false;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      syntaxError("in string literal");
      return false;
    }
    const utf8::Decoded d = utf8::DecodeRune(in_.substr(pos_));
    // Width 1 marks a byte that is not valid UTF-8. A U+FFFD really present in the text is three
    // bytes wide and is copied below.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      utf8::AppendRune(out, utf8::kRuneError);
    } else {
      out.append(in_.data() + pos_, d.width);
    }
    pos_ += d.width;
  }
}

// Keeps its own stack instead of recursing, so the nesting of a skipped value costs heap memory
// and not call stack.
void Scanner::skipValue() {
  std::vector<char> open;  // the closing bracket of each container we are in
  std::string scratch;
  auto key = [&] { return parseString(scratch) && expect(':', "after object key"); };
  for (;;) {
    switch (peek()) {
      case '{':
      case '[': {
        const char closer = in_[pos_++] == '{' ? '}' : ']';
        // An empty container is a complete value at once and is never pushed.
        if (consume(closer)) break;
        // Set directly, because syntaxError would blame the bracket at pos_ or the one after it.
        if (open.size() == kMaxDepth) {
          syntaxError_ = NewError("exceeded max depth");
          return;
        }
        open.push_back(closer);
        // An object's first key and colon are read here, so the next turn of the outer loop begins
        // at its value.
        if (closer == '}' && (peek() != '"' || !key())) {
          syntaxError("looking for beginning of object key string");
          return;
        }
        continue;
      }
      case '"':
        parseString(scratch);
        break;
      case 't':
        parseLiteral("true");
        break;
      case 'f':
        parseLiteral("false");
        break;
      case 'n':
        parseLiteral("null");
        break;
      default:
        if (peek() == '-' || isDigit(peek())) {
          parseNumber();
          break;
        }
        syntaxError("looking for beginning of value");
        return;
    }
    // A value is complete: close the containers it ends.
    for (;;) {
      if (failed() || open.empty()) return;
      if (consume(',')) {
        // After a comma an object needs another key, which refuses {"a":1,}. In an array the outer
        // loop meets the ] of [1,] and refuses it as no value.
        if (open.back() == '}' && (peek() != '"' || !key())) {
          syntaxError("looking for beginning of object key string");
          return;
        }
        break;
      }
      if (!consume(open.back())) {
        syntaxError(open.back() == '}' ? "after object key:value pair" : "after array element");
        return;
      }
      open.pop_back();
    }
  }
}

void Scanner::mismatch(std::string_view field, std::string_view want) {
  std::string_view kind;
  switch (peek()) {
    case '{': kind = "object"; break;
    case '[': kind = "array"; break;
    case '"': kind = "string"; break;
    case 't':
    case 'f': kind = "bool"; break;
    case 'n': kind = "null"; break;
    // Also reached by bytes that begin no value, and at the end of the input. skipValue then
    // records a syntax error, which result() prefers over this type error.
    default: kind = "number";
  }
  if (!typeError_) {
    typeError_ = WrapText(errWrongType,
                          field.empty()
                              ? fmt::format("json: cannot unmarshal {} into a record", kind)
                              : fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                            kind, field, want));
  }
  skipValue();
}

namespace detail {

// Walks name by code point and key by byte, so the five bytes of "haſh" match the four of "hash".
// Invalid UTF-8 decodes to U+FFFD and cannot equal an ASCII key byte.
bool foldEquals(std::string_view name, std::string_view key) {
  std::size_t k = 0;
  while (!name.empty()) {
    if (k == key.size()) return false;
    const utf8::Decoded d = utf8::DecodeRune(name);
    char32_t r = d.rune;
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x017F) r = 's';
    if (r == 0x212A) r = 'k';
    if (r != static_cast<unsigned char>(key[k])) return false;
    name.remove_prefix(d.width);
    ++k;
  }
  return k == key.size();
}

void Encoder::writeString(std::string_view text) {
  // Room for the text and two quotes; escapes may make the string grow further.
  out_.reserve(out_.size() + text.size() + 2);
  out_.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && kEncodePlain[static_cast<unsigned char>(text[i])]) ++i;
    out_.append(text.data() + start, i - start);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: out_.append(fmt::format("\\u{:04x}", c));
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(text.substr(i));
    // Each invalid byte becomes its own escape, written as six ASCII characters.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out_.append("\\ufffd");
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out_.append(fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune)));
    } else {
      out_.append(text.data() + i, d.width);
    }
    i += d.width;
  }
  out_.push_back('"');
}

}  // namespace detail
}  // namespace corvelle::messaging::json
