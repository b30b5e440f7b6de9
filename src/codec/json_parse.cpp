// JSON text to the value tree. Syntax errors, their texts and their positions
// follow the strict streaming reader that the stored forms were made for, so
// that a message names the same line and column.
#include <algorithm>
#include <optional>
#include <fmt/format.h>

#include "codec/syntax.hpp"
#include "codec/text.hpp"
#include "codec/value.hpp"

namespace quenlo::codec {
namespace {


using detail::SyntaxError;
using detail::Cursor;

// The helpers start at different places: ident, number and string are called after value() has
// passed the first character, array and object with i_ still on the bracket, which enter() must
// step over. Nodes must keep their address while nested ones are added.
class Parser : Cursor {
 public:
  Parser(std::string_view s, Document& doc) : Cursor(s, doc) {}

  const Value* value() {
    skip_ws();
    if (eof()) peek_error("EOF while parsing a value");
    const std::size_t begin = i_;
    Value* v = nullptr;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        ident("ull");
        v = &doc_.add(Kind::Null);
        break;
      case 't':
        ++i_;
        ident("rue");
        v = &doc_.add(Kind::Bool);
        v->boolean = true;
        break;
      case 'f':
        ++i_;
        ident("alse");
        v = &doc_.add(Kind::Bool);
        break;
      case '-':
        ++i_;
        // begin still points at the minus sign, so number() can hand the signed text to parse_f64.
        v = &number(false, begin);
        break;
      case '"':
        ++i_;
        v = &doc_.add(Kind::String);
        v->text = string();
        break;
      case '[':
        v = &array();
        break;
      case '{':
        v = &object();
        break;
      default:
        if (s_[i_] >= '0' && s_[i_] <= '9') {
          v = &number(true, begin);
          break;
        }
        peek_error("expected value");
    }
    v->begin = static_cast<std::uint32_t>(begin);
    v->end = static_cast<std::uint32_t>(i_);
    return v;
  }

  std::size_t skip_ws() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return i_;
  }

 private:

  void ident(std::string_view rest) {
    for (char c : rest) {
      if (eof()) error("EOF while parsing a value");
      // The step comes before the comparison, so i_ is already behind a wrong character when
      // error() is called. Calls to peek_error leave i_ on the character; swapping the two would
      // shift reported positions.
      if (s_[i_++] != c) error("expected ident");
    }
  }

  Value& array() {
    enter();
    Value& v = doc_.add(Kind::Array);
    for (bool first = true;; first = false) {
      skip_ws();
      if (eof()) peek_error("EOF while parsing a list");
      // Closes the array only straight after the opening bracket or a value. A bracket behind a
      // comma gets past this test and meets the trailing comma error below.
      if (s_[i_] == ']') break;
      if (!first) {
        if (s_[i_] != ',') peek_error("expected `,` or `]`");
        ++i_;
        skip_ws();
      }
      if (eof()) peek_error("EOF while parsing a value");
      if (s_[i_] == ']') peek_error("trailing comma");
      v.items.push_back(value());
    }
    leave();
    return v;
  }

  Value& object() {
    enter();
    Value& v = doc_.add(Kind::Object);
    for (bool first = true;; first = false) {
      skip_ws();
      if (eof()) peek_error("EOF while parsing an object");
      if (s_[i_] == '}') break;
      if (!first) {
        if (s_[i_] != ',') peek_error("expected `,` or `}`");
        ++i_;
        skip_ws();
      }
      if (eof()) peek_error("EOF while parsing a value");
      // Reached with a brace only after a comma, as in {"a":1,}; an empty object has already left
      // the loop.
      if (s_[i_] == '}') peek_error("trailing comma");
      if (s_[i_] != '"') peek_error("key must be a string");
      ++i_;
      Member m;
      m.key = string();
      m.key_end = static_cast<std::uint32_t>(i_);
      m.colon = static_cast<std::uint32_t>(skip_ws());
      if (eof()) peek_error("EOF while parsing an object");
      if (s_[i_] != ':') peek_error("expected `:`");
      ++i_;
      m.value = value();
      v.members.push_back(std::move(m));
    }
    leave();
    return v;
  }

  // Consumes all four characters before judging them, so a bad digit is reported from behind the
  // fourth one, whichever it was. With fewer than four left, i_ moves to the end and the end of
  // the text is reported instead.
  std::uint16_t hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      error("EOF while parsing a string");
    }
    std::uint16_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) ok = false;
      n = static_cast<std::uint16_t>(n * 16 + (d < 0 ? 0 : d));
    }
    i_ += 4;
    if (!ok) error("invalid escape");
    return n;
  }

  char next_in_string() {
    if (eof()) error("EOF while parsing a string");
    return s_[i_++];
  }

  void unicode_escape(std::string& out) {
    std::uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
    // Anything outside the leading half's range is a complete code point; the trailing half was
    // refused above.
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return;
    }
    if (eof()) error("EOF while parsing a string");
    if (s_[i_++] != '\\') error("unexpected end of hex escape");
    if (eof()) error("EOF while parsing a string");
    if (s_[i_++] != 'u') error("unexpected end of hex escape");
    const std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    // D834 and DD1E give 0x34 << 10 | 0x11E = 0xD11E, and adding 0x10000 makes U+1D11E.
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  std::string string() {
    std::string out;
    for (;;) {
      // Plain runs are copied in one piece. The unsigned cast in the scan matters: where char is
      // signed, bytes from 0x80 up would otherwise compare below 0x20 and be taken for control
      // characters.
      const std::size_t start = i_;
      while (!eof() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      out.append(s_.substr(start, i_ - start));
      if (eof()) error("EOF while parsing a string");
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') error("control character (\\u0000-\\u001F) found while parsing a string");
      switch (next_in_string()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': unicode_escape(out); break;
        default: error("invalid escape");
      }
    }
    // Raw runs were copied unchecked, so the finished text is validated here. By then i_ is behind
    // the closing quote, and the error is raised from there, not at the bad byte.
    if (!valid_utf8(out)) error("invalid unicode code point");
    return out;
  }

  bool digit_next() const { return !eof() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // Integers stay integers while they fit in 64 bits (unsigned when
  // positive); everything else, and "-0", is a float.
  Value& number(bool positive, std::size_t begin) {
    if (eof()) error("EOF while parsing a value");
    const char c = s_[i_++];
    std::uint64_t sig = 0;
    bool is_float = false;
    if (c == '0') {
      if (digit_next()) peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<std::uint64_t>(c - '0');
      while (digit_next()) {
        const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests for overflow before multiplying. The limit is 18446744073709551615, so that number
        // stays an integer while one ending in 616 turns into a float. Later digits are still
        // consumed but no longer added to sig.
        if (sig >= UINT64_MAX / 10 && (sig > UINT64_MAX / 10 || d > UINT64_MAX % 10)) is_float = true;
        if (!is_float) sig = sig * 10 + d;
        ++i_;
      }
    } else {
      error("invalid number");
    }
    if (!eof() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      // Unlike JSON5, a point needs a digit behind it, so "1." fails.
      if (!digit_next()) {
        if (eof()) peek_error("EOF while parsing a value");
        peek_error("invalid number");
      }
      while (digit_next()) ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (eof()) error("EOF while parsing a value");
      const char e = s_[i_++];
      if (e < '0' || e > '9') error("invalid number");
      while (digit_next()) ++i_;
    }
    if (!is_float) {
      if (positive) {
        Value& v = doc_.add(Kind::UInt);
        v.u = sig;
        return v;
      }
      // Negates in unsigned arithmetic, which wraps without undefined behaviour.
      // 9223372036854775808 gives the smallest int64; one more wraps to a positive number, and
      // zero stays zero, so both fail the test below and become floats.
      const auto neg = static_cast<std::int64_t>(0 - sig);
      if (neg < 0) {
        Value& v = doc_.add(Kind::Int);
        v.i = neg;
        return v;
      }
    }
    // Parses the whole source text again, sign included, rather than using sig, which is
    // incomplete after an overflow and would lose the sign of "-0".
    const std::optional<double> f = parse_f64(s_.substr(begin, i_ - begin));
    if (!f) error("number out of range");
    Value& v = doc_.add(Kind::Float);
    v.f = *f;
    return v;
  }
};

}  // namespace

// Reads one value and leaves the rest to the caller: trailing receives the offset of the first
// character behind the value and its white space. It is written only on success.
Result<Document> parse_json_prefix(std::string_view text, std::size_t& trailing) {
  Document doc(Source::JsonText);
  doc.set_text(text);
  Parser p(text, doc);
  try {
    doc.set_root(p.value());
    trailing = p.skip_ws();
  } catch (const SyntaxError& e) {
    return std::unexpected(detail::syntax_error(doc, e));
  }
  return doc;
}

Result<Document> parse_json(std::string_view text) {
  std::size_t trailing = 0;
  Document doc = TRY(parse_json_prefix(text, trailing));
  // Equality means that nothing but white space followed the root value.
  if (trailing < text.size()) return std::unexpected(trailing_characters(doc, trailing));
  return doc;
}

// offset is that of the first leftover character. The position is asked for one byte further on,
// as if that character had been read: for "1 x" offset is 2 and position_of gets 3. The JSON5
// reader reports through here too.
Error trailing_characters(const Document& doc, std::size_t offset) {
  const Position pos = doc.position_of(static_cast<std::uint32_t>(offset + 1));
  return Error::typed(fmt::format("trailing characters at line {} column {}", pos.line, pos.column),
                      ReadError{.message = "trailing characters", .position = pos, .path = {}, .syntax = true});
}

}  // namespace quenlo::codec
