// The channel's own JSON codec. Records describe their members once, in a
// static Fields(self, visit) function that calls visit(key, member, omit) in
// field order; the decoder and the encoder below both walk that description.
//
// Decoding follows the channel's rules: one value per document (an object or
// null), members matched to fields first exactly and then by simple case
// folding, later duplicates win, unknown members skipped but checked, strict
// text and list types, invalid UTF-8 and lone surrogate escapes turned into
// U+FFFD. Encoding is compact, in field order, omits empty members marked so,
// and escapes < > & U+2028 U+2029 so the output is safe to embed anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace corvelle::messaging::json {

enum class Omit { kNever, kWhenEmpty };

// The cause of every decoding error that is about a value's type rather than
// the document's syntax ("cannot unmarshal number into field nonce").
extern const Error errWrongType;

// Low-level reader over one document. Syntax errors stop everything; type
// errors are remembered (the first one wins) and decoding goes on, so that a
// later syntax error is still the one reported.
class Scanner {
 public:
  explicit Scanner(std::string_view input) : in_(input) {}

  bool failed() const { return static_cast<bool>(syntaxError_); }
  // The syntax error if any, else the first type error, else none.
  Error result() const { return syntaxError_ ? syntaxError_ : typeError_; }

  // Skips white space and tells what comes next: one of { [ " n t f - 0..9,
  // or '\0' at the end of the input or after a syntax error.
  char peek();
  // Consumes c after white space, or records a syntax error naming `context`.
  bool expect(char c, std::string_view context);
  // Consumes c after white space if it is next.
  bool consume(char c);
  // Parses a string literal into out (replacing its content).
  bool parseString(std::string& out);
  // Consumes the literal null if it is next.
  bool consumeNull();
  // Skips one well-formed value of any kind.
  void skipValue();
  // Fails unless only white space is left.
  void expectEnd();
  // Notes that the value at hand has the wrong type for `field`, then skips it.
  void mismatch(std::string_view field, std::string_view want);

 private:
  void syntaxError(std::string_view context);
  bool parseLiteral(std::string_view word);
  bool parseNumber();
  bool parseEscape(std::string& out);

  std::string_view in_;
  std::size_t pos_ = 0;
  Error syntaxError_;
  Error typeError_;
};

template <class T>
concept Record = requires(T& r) { T::Fields(r, [](std::string_view, auto&, Omit) {}); };

namespace detail {

// Whether name equals key (lower-case ASCII) under Unicode simple case
// folding. Only two code points outside ASCII fold onto ASCII letters:
// U+017F LONG S onto s and U+212A KELVIN SIGN onto k.
bool foldEquals(std::string_view name, std::string_view key);

template <Record R>
void decodeObject(Scanner& s, R& record);

inline void decodeField(Scanner& s, std::string_view key, std::string& field) {
  switch (s.peek()) {
    case '"':
      s.parseString(field);
      return;
    case 'n':
      s.consumeNull();  // null leaves the text as it is
      return;
    default:
      s.mismatch(key, "string");
  }
}

template <class T>
void decodeField(Scanner& s, std::string_view key, std::vector<T>& field) {
  switch (s.peek()) {
    case 'n':
      if (s.consumeNull()) field.clear();
      return;
    case '[':
      break;
    default:
      s.mismatch(key, "array");
      return;
  }
  s.consume('[');
  field.clear();
  if (s.consume(']')) return;
  do {
    T& item = field.emplace_back();
    if constexpr (Record<T>) {
      switch (s.peek()) {
        case '{':
          decodeObject(s, item);
          break;
        case 'n':
          s.consumeNull();
          break;
        default:
          s.mismatch(key, "object");
      }
    } else {
      decodeField(s, key, item);
    }
  } while (!s.failed() && s.consume(','));
  s.expect(']', "after array element");
}

// Finds the field for `name` and decodes the value at hand into it, or skips
// the value when no field matches.
template <Record R>
void decodeMember(Scanner& s, R& record, std::string_view name) {
  bool done = false;
  auto exact = [&](std::string_view key, auto& member, Omit) {
    if (!done && key == name) {
      decodeField(s, key, member);
      done = true;
    }
  };
  R::Fields(record, exact);
  if (done) return;
  auto folded = [&](std::string_view key, auto& member, Omit) {
    if (!done && foldEquals(name, key)) {
      decodeField(s, key, member);
      done = true;
    }
  };
  R::Fields(record, folded);
  if (!done) s.skipValue();
}

template <Record R>
void decodeObject(Scanner& s, R& record) {
  if (!s.expect('{', "looking for beginning of object")) return;
  if (s.consume('}')) return;
  std::string name;
  do {
    if (s.peek() != '"') {
      s.expect('"', "looking for beginning of object key string");
      return;
    }
    if (!s.parseString(name) || !s.expect(':', "after object key")) return;
    decodeMember(s, record, name);
  } while (!s.failed() && s.consume(','));
  s.expect('}', "after object key:value pair");
}

class Encoder {
 public:
  void writeString(std::string_view text);
  void put(char c) { out_.push_back(c); }
  void put(std::string_view text) { out_.append(text); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

template <Record R>
void encodeObject(Encoder& e, const R& record);

inline bool isEmpty(const std::string& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}

inline void encodeValue(Encoder& e, const std::string& v) { e.writeString(v); }

template <class T>
void encodeValue(Encoder& e, const std::vector<T>& list) {
  e.put('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) e.put(',');
    if constexpr (Record<T>) {
      encodeObject(e, list[i]);
    } else {
      encodeValue(e, list[i]);
    }
  }
  e.put(']');
}

template <Record R>
void encodeObject(Encoder& e, const R& record) {
  e.put('{');
  bool first = true;
  R::Fields(record, [&](std::string_view key, const auto& member, Omit omit) {
    if (omit == Omit::kWhenEmpty && isEmpty(member)) return;
    if (!first) e.put(',');
    first = false;
    e.writeString(key);
    e.put(':');
    encodeValue(e, member);
  });
  e.put('}');
}

}  // namespace detail

// Decodes a whole document into a fresh record. On failure nothing decoded
// is handed on.
template <Record R>
Result<R> Unmarshal(std::string_view input) {
  Scanner s(input);
  R record;
  switch (s.peek()) {
    case '{':
      detail::decodeObject(s, record);
      break;
    case 'n':
      s.consumeNull();
      break;
    default:
      s.mismatch("", "object");
  }
  s.expectEnd();
  if (Error err = s.result()) return Fail(err);
  return record;
}

// Encodes a record. Every record of the channel can be encoded.
template <Record R>
std::string Marshal(const R& record) {
  detail::Encoder e;
  detail::encodeObject(e, record);
  return e.take();
}

}  // namespace corvelle::messaging::json
