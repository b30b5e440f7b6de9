// JSON5 text to the value tree. The tree is the JSON reader's: positions as
// byte offsets, members in source order with duplicates kept. Every number is
// a 64-bit float, as JSON5 defines numbers; readers that want integers convert.
// Messages follow the JSON reader's style and positions.
#include <charconv>
#include <cmath>
#include <limits>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "codec/syntax.hpp"
#include "codec/value.hpp"

namespace quenlo::codec {
namespace {

constexpr std::int32_t kNotUtf8 = -1;

using detail::SyntaxError;
using detail::Cursor;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex_digit accepted. Setting bit 0x20 folds upper case to lower, so
// 'B' becomes 'b' and gives 1 + 10 = 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_line_separator(std::int32_t cp) { return cp == 0x2028 || cp == 0x2029; }

bool is_space(std::int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0xA0: case 0xFEFF: case 0x2028: case 0x2029:
      return true;
    default:
      // The ASCII spaces are listed above, so the Unicode table is asked only beyond 0x7F.
      // kNotUtf8 is negative and comes out false.
      return cp > 0x7F && u_charType(cp) == U_SPACE_SEPARATOR;
  }
}

bool is_ascii_letter(std::int32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }

// ECMAScript 5 identifiers by general category, as JSON5 defines them.
bool is_id_start(std::int32_t cp) {
  // kNotUtf8 is below 0x80 as well, so it is refused here and never reaches the category lookup.
  if (cp < 0x80) return cp == '$' || cp == '_' || is_ascii_letter(cp);
  return (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_NL_MASK)) != 0;
}

bool is_id_continue(std::int32_t cp) {
  if (cp < 0x80) return cp == '$' || cp == '_' || is_ascii_letter(cp) || (cp >= '0' && cp <= '9');
  // The zero-width non-joiner and joiner may continue an identifier but not start one.
  if (cp == 0x200C || cp == 0x200D) return true;
  return (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_NL_MASK | U_GC_MN_MASK | U_GC_MC_MASK | U_GC_ND_MASK |
                               U_GC_PC_MASK)) != 0;
}

// The macro does not check cp, so callers must rule out surrogates first: key() does so through
// its category test, unicode_escape() by joining pairs.
void append_code_point(std::string& out, std::int32_t cp) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, cp);
  out.append(buf, static_cast<std::size_t>(n));
}

// A decimal text that from_chars found out of range: infinite when its
// magnitude is large, zero when it is small (the two are hundreds of decades
// apart, so the position of the first significant digit decides).
bool overflows(std::string_view digits) {
  const std::size_t e = digits.find_first_of("eE");
  const std::string_view mantissa = digits.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    // Reading digits[k] needs a character after the 'e'; number() has already insisted on a digit
    // there.
    const bool negative = digits[k] == '-';
    if (digits[k] == '+' || digits[k] == '-') ++k;
    // The cap keeps a very long exponent from overflowing the long long while its digits are added
    // up.
    for (; k < digits.size(); ++k) exponent = std::min(exponent * 10 + (digits[k] - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // 10^(point - first - 1) when the digit stands before the point.
  const long long lead = first < point ? static_cast<long long>(point - first) - 1
                                       : static_cast<long long>(point) - static_cast<long long>(first);
  // The sum is the decimal exponent of the first significant digit. In "12.5e400" point is 2 and
  // first is 0, so lead is 1 and 401 means infinity; in "0.001e-400" point is 1 and first is 4, so
  // lead is -3 and -403 means zero.
  return lead + exponent > 0;
}

// Recursive descent with i_ as the one read position that all methods share. array() and object()
// keep a reference to their node while nested values are added to doc_, so Document::add must not
// move earlier nodes.
class Json5Parser : Cursor {
 public:
  Json5Parser(std::string_view s, Document& doc) : Cursor(s, doc) {}

  const Value* value() {
    skip_space();
    if (eof()) peek_error("EOF while parsing a value");
    // Taken after skip_space, so leading space and comments stay outside the node. The range is
    // half open and includes quotes and brackets.
    const std::size_t begin = i_;
    Value* v = nullptr;
    switch (s_[i_]) {
      case 'n':
        literal("null");
        v = &doc_.add(Kind::Null);
        break;
      case 't':
        literal("true");
        v = &doc_.add(Kind::Bool);
        v->boolean = true;
        break;
      case 'f':
        literal("false");
        v = &doc_.add(Kind::Bool);
        break;
      case '"':
      case '\'':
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
        if (s_[i_] == '+' || s_[i_] == '-' || s_[i_] == '.' || s_[i_] == 'I' || s_[i_] == 'N' || is_digit(s_[i_])) {
          v = &doc_.add(Kind::Float);
          v->f = number();
          break;
        }
        peek_error("expected value");
    }
    v->begin = static_cast<std::uint32_t>(begin);
    v->end = static_cast<std::uint32_t>(i_);
    return v;
  }

  // White space and comments.
  std::size_t skip_space() {
    while (!eof()) {
      if (s_[i_] == '/') {
        comment();
        continue;
      }
      std::size_t next = i_;
      // decode moves only the copy, so the first character that is not space stays unread for the
      // caller. Bytes that are not UTF-8 stop the loop in the same way.
      if (!is_space(decode(next))) break;
      i_ = next;
    }
    return i_;
  }

 private:

  // The code point at `at` (kNotUtf8 for bytes that are not UTF-8); `at`
  // moves past it.
  std::int32_t decode(std::size_t& at) const {
    std::int32_t cp = 0;
    U8_NEXT(s_.data(), at, s_.size(), cp);
    return cp < 0 ? kNotUtf8 : cp;
  }

  void comment() {
    ++i_;
    if (eof()) error("EOF while parsing a comment");
    if (s_[i_] == '/') {
      // The line end itself is left for skip_space to take as white space. Bytes that are not
      // UTF-8 are passed over inside a comment.
      while (!eof() && s_[i_] != '\n' && s_[i_] != '\r') {
        std::size_t next = i_;
        if (is_line_separator(decode(next))) break;
        i_ = next;
      }
      return;
    }
    if (s_[i_] != '*') peek_error("expected `*` or `/` after `/`");
    // The search starts behind the opening star, so that star cannot also serve as the closing
    // one.
    const std::size_t close = s_.find("*/", i_ + 1);
    if (close == std::string_view::npos) {
      i_ = s_.size();
      error("EOF while parsing a comment");
    }
    i_ = close + 2;
  }

  // Does not look past the word: in "nullx" the 'x' is left over, and the caller reports it as
  // trailing or as a missing comma.
  void literal(std::string_view word) {
    for (char c : word) {
      if (eof()) error("EOF while parsing a value");
      if (s_[i_] != c) peek_error("expected ident");
      ++i_;
    }
  }

  Value& array() {
    // enter() has to step over the opening bracket and leave() over the closing one, since nothing
    // else in this method does.
    enter();
    Value& v = doc_.add(Kind::Array);
    for (;;) {
      skip_space();
      if (eof()) peek_error("EOF while parsing a list");
      // Tested before a value as well as after one, which admits both "[]" and the trailing comma
      // of "[1,]". In "[,]" the comma goes to value(), which refuses it.
      if (s_[i_] == ']') break;
      v.items.push_back(value());
      skip_space();
      if (eof()) peek_error("EOF while parsing a list");
      if (s_[i_] == ']') break;
      if (s_[i_] != ',') peek_error("expected `,` or `]`");
      ++i_;
    }
    leave();
    return v;
  }

  Value& object() {
    enter();
    Value& v = doc_.add(Kind::Object);
    for (;;) {
      skip_space();
      if (eof()) peek_error("EOF while parsing an object");
      if (s_[i_] == '}') break;
      Member m;
      m.key = key();
      // key_end is where the key stops and colon where the ':' is expected; they differ when space
      // or comments stand between, as in "a :" with offsets 1 and 2 from the key's start.
      m.key_end = static_cast<std::uint32_t>(i_);
      m.colon = static_cast<std::uint32_t>(skip_space());
      if (eof()) peek_error("EOF while parsing an object");
      if (s_[i_] != ':') peek_error("expected `:`");
      ++i_;
      m.value = value();
      v.members.push_back(std::move(m));
      skip_space();
      if (eof()) peek_error("EOF while parsing an object");
      if (s_[i_] == '}') break;
      if (s_[i_] != ',') peek_error("expected `,` or `}`");
      ++i_;
    }
    leave();
    return v;
  }

  // A quoted key is read like any string; otherwise an identifier is gathered character by
  // character. object() has ruled out the end of the text before the call, so the first look at
  // s_[i_] is in range.
  std::string key() {
    if (s_[i_] == '"' || s_[i_] == '\'') return string();
    std::string out;
    for (bool first = true;; first = false) {
      if (at('\\')) {
        ++i_;
        if (eof()) error("EOF while parsing an object");
        if (s_[i_] != 'u') peek_error("invalid escape");
        ++i_;
        const std::uint32_t cp = hex(4, "EOF while parsing an object");
        if (first ? !is_id_start(static_cast<std::int32_t>(cp)) : !is_id_continue(static_cast<std::int32_t>(cp)))
          error("invalid identifier");
        append_code_point(out, static_cast<std::int32_t>(cp));
        continue;
      }
      std::size_t next = i_;
      // At the end of the text kNotUtf8 stands in for a character. It fails both tests, so the
      // identifier read so far is returned and object() reports the end.
      const std::int32_t cp = eof() ? kNotUtf8 : decode(next);
      if (first ? !is_id_start(cp) : !is_id_continue(cp)) {
        if (first) peek_error("key must be a string or an identifier");
        return out;
      }
      out.append(s_.substr(i_, next - i_));
      i_ = next;
    }
  }

  // Takes exactly the given number of digits and leaves i_ behind them: "41" gives 4 * 16 + 1 =
  // 65. The end-of-text message is a parameter because key() reads escapes outside a string.
  std::uint32_t hex(int digits, std::string_view eof_message = "EOF while parsing a string") {
    std::uint32_t n = 0;
    for (int k = 0; k < digits; ++k) {
      if (eof()) error(eof_message);
      if (!is_hex_digit(s_[i_])) peek_error("invalid escape");
      n = n * 16 + static_cast<std::uint32_t>(hex_value(s_[i_++]));
    }
    return n;
  }

  // After "\u": one code point; a surrogate needs its partner escaped next.
  void unicode_escape(std::string& out) {
    std::uint32_t n = hex(4);
    if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
      // substr clips at the end of the text, so a pair that is cut off fails the comparison
      // instead of being read out of range.
      if (s_.substr(i_, 2) != "\\u") error("lone leading surrogate in hex escape");
      i_ += 2;
      const std::uint32_t low = hex(4);
      if (low < 0xDC00 || low > 0xDFFF) error("lone leading surrogate in hex escape");
      // Each half carries ten bits. D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
      // 0x10000 makes U+1F600.
      n = (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    }
    append_code_point(out, static_cast<std::int32_t>(n));
  }

  // Entered just behind the backslash. Cases that break leave i_ on the escaped character for the
  // final step to pass; cases that return have moved i_ themselves.
  void escape(std::string& out) {
    if (eof()) error("EOF while parsing a string");
    const char c = s_[i_];
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '0':
        ++i_;
        // A zero escape stands for NUL only when no digit follows, so "\01" is an error and not an
        // octal escape.
        if (!eof() && is_digit(s_[i_])) peek_error("invalid escape");
        out += '\0';
        return;
      case 'x':
        ++i_;
        append_code_point(out, static_cast<std::int32_t>(hex(2)));
        return;
      case 'u':
        ++i_;
        unicode_escape(out);
        return;
      case '\n': break;
      case '\r':
        // CR LF is one line break: this passes the CR, and the shared step at the end passes the
        // LF.
        if (s_.substr(i_ + 1, 1) == "\n") ++i_;
        break;
      default: {
        if (is_digit(c)) peek_error("invalid escape");
        // Any other character stands for itself; a line separator continues the line.
        std::size_t next = i_;
        const std::int32_t cp = decode(next);
        if (cp == kNotUtf8) peek_error("invalid unicode code point");
        if (!is_line_separator(cp)) out.append(s_.substr(i_, next - i_));
        i_ = next;
        return;
      }
    }
    ++i_;
  }

  std::string string() {
    const char quote = s_[i_++];
    std::string out;
    for (;;) {
      const std::size_t start = i_;
      while (!eof()) {
        const char c = s_[i_];
        // Only the quote that opened the string closes it; the other kind is ordinary text. U+2028
        // and U+2029 do not stop the run either, so they may stand unescaped.
        if (c == quote || c == '\\' || c == '\n' || c == '\r') break;
        if (static_cast<unsigned char>(c) < 0x80) {
          ++i_;
        } else {
          std::size_t next = i_;
          // i_ has not moved yet, so the error is raised at the first byte of the bad sequence.
          if (decode(next) == kNotUtf8) peek_error("invalid unicode code point");
          i_ = next;
        }
      }
      out.append(s_.substr(start, i_ - start));
      if (eof()) error("EOF while parsing a string");
      const char c = s_[i_];
      if (c == quote) break;
      if (c != '\\') peek_error("line break found while parsing a string");
      ++i_;
      escape(out);
    }
    ++i_;
    return out;
  }

  void digits() {
    while (!eof() && is_digit(s_[i_])) ++i_;
  }
  // At least one digit, or an error at what stands there instead.
  void some_digits() {
    if (eof()) error("EOF while parsing a value");
    if (!is_digit(s_[i_])) peek_error("invalid number");
    digits();
  }

  // The sign is taken off first because from_chars accepts no '+', and is multiplied back in at
  // the end, which keeps "-0" a negative zero. A sign before NaN has no effect.
  double number() {
    bool negative = false;
    if (s_[i_] == '+' || s_[i_] == '-') {
      negative = s_[i_++] == '-';
      if (eof()) error("EOF while parsing a value");
    }
    const double sign = negative ? -1.0 : 1.0;
    if (s_[i_] == 'I') {
      literal("Infinity");
      return sign * std::numeric_limits<double>::infinity();
    }
    if (s_[i_] == 'N') {
      literal("NaN");
      return std::numeric_limits<double>::quiet_NaN();
    }
    if (s_[i_] == '0' && (s_.substr(i_ + 1, 1) == "x" || s_.substr(i_ + 1, 1) == "X")) {
      i_ += 2;
      // from_chars wants hexadecimal digits without the "0x" prefix, so the range starts behind
      // it; "0x1F" passes "1F" and gives 31.
      const std::size_t start = i_;
      if (eof()) error("EOF while parsing a value");
      if (!is_hex_digit(s_[i_])) peek_error("invalid number");
      while (!eof() && is_hex_digit(s_[i_])) ++i_;
      double v = 0;
      const auto r = std::from_chars(s_.data() + start, s_.data() + i_, v, std::chars_format::hex);
      // Only overflow can put a hexadecimal integer out of range.
      if (r.ec == std::errc::result_out_of_range) v = std::numeric_limits<double>::infinity();
      return sign * v;
    }
    const std::size_t start = i_;
    if (s_[i_] == '0') {
      // A zero must be the whole integer part: "0.5" and "0e1" go on below, "012" is refused.
      ++i_;
      if (!eof() && is_digit(s_[i_])) peek_error("invalid number");
    } else if (s_[i_] != '.') {
      some_digits();
    }
    if (at('.')) {
      ++i_;
      // A leading point needs a digit after it; a trailing one does not.
      if (i_ - start == 1) {
        some_digits();
      } else {
        digits();
      }
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      some_digits();
    }
    const std::string_view text = s_.substr(start, i_ - start);
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars leaves v untouched when out of range, so the result is chosen here: "1e400"
    // becomes infinity and "1e-400" zero, neither an error.
    if (r.ec == std::errc::result_out_of_range) v = overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    return sign * v;
  }
};

}  // namespace

Result<Document> parse_json5(std::string_view text) {
  Document doc(Source::Json5Text);
  doc.set_text(text);
  Json5Parser p(text, doc);
  std::size_t trailing = 0;
  try {
    doc.set_root(p.value());
    // Inside the try because skipping what follows the root can fail too, for instance on an
    // unclosed comment.
    trailing = p.skip_space();
  } catch (const SyntaxError& e) {
    return std::unexpected(detail::syntax_error(doc, e));
  }
  if (trailing < text.size()) return std::unexpected(trailing_characters(doc, trailing));
  return doc;
}

}  // namespace quenlo::codec
