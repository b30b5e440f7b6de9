/*
 * Decodes, checks, repairs, trims and quotes text that may not be valid UTF-8, next to plain ASCII
 * and hexadecimal helpers. decode_utf8 is the centre: the checker, the lossy copy and the quoting
 * advance by the length it returns, which is at least 1, so their loops end. Quoting scans with a
 * table computed at compile time from the two escape functions, which keeps the fast scan and the
 * slower escaping in agreement. No function keeps state between calls, and the trims and
 * split_lines return views into the caller's text.
 */
#include "utils/strings.hpp"

#include "utils/lines.hpp"

#include <fmt/format.h>

namespace quenlo::utils {

Utf8Char decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true, false};
  std::size_t need;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so they end in the last branch, together
  // with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0xFFFD, 1, false, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Every byte so far was a valid prefix: the rest of the text is one subpart.
    if (pos + i >= s.size()) return {0xFFFD, i, false, true};
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted in the length, so the caller decodes it afresh: E2 82 41
    // gives an invalid part of 2 bytes, and the letter A after it survives.
    if (b < l || b > h) return {0xFFFD, i, false, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true, false};
}

// Reverses decode_utf8 by cutting the value into groups of six bits from the low end: 0x20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8Error::describe() const {
  if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8(bytes, pos);
    // The length 0 is what describe words as incomplete. Two letters followed by E2 82 give {2,
    // 0}, the same two followed by FF give {2, 1}.
    if (!c.valid) return Utf8Error{pos, c.truncated ? 0 : c.length};
    pos += c.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess, since one bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Char c = decode_utf8(bytes, pos);
    if (c.valid) out.append(bytes.substr(pos, c.length));
    else out.append("\xEF\xBF\xBD");
    pos += c.length;
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops short of U+200B, the zero width space, which lacks the property.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // Leading side: decode forward.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8(text, begin);
    if (!c.valid || !is_white_space(c.code_point)) break;
    begin += c.length;
  }
  // Trailing side: find the start of the last sequence and decode it.
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes, as the longest sequence has four bytes,
    // and not past begin, where the leading side stopped.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Char c = decode_utf8(text.substr(0, end), start);
    // The length test catches a stray continuation byte: for a space followed by 80, start lands
    // on the space, whose length 1 does not reach end, so both bytes stay.
    if (!c.valid || start + c.length != end || !is_white_space(c.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// The escape of an ASCII byte, or null when it stands as it is.
constexpr const char* ascii_escape(std::uint8_t b, Escapes e) {
  // These five are escaped in every form; the second switch adds what differs.
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  switch (e) {
    case Escapes::Minimal: return nullptr;
    case Escapes::Json:
      if (b == '\b') return "\\b";
      if (b == '\f') return "\\f";
      return nullptr;
    case Escapes::Debug:
    case Escapes::DebugC0:
      if (b == 0) return "\\0";
      return nullptr;
  }
  return nullptr;
}

// Whether a code point other than those of ascii_escape is written as \u.
constexpr bool numeric_escape(char32_t cp, Escapes e) {
  // Also true for control characters that have a short escape, such as \n, so ascii_escape has to
  // be asked first.
  switch (e) {
    case Escapes::Minimal: return false;
    case Escapes::Json: return cp < 0x20;
    case Escapes::DebugC0: return cp < 0x20 || cp == 0x7F;
    case Escapes::Debug: return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  }
  return false;
}

void append_numeric(std::string& out, char32_t cp, Escapes e) {
  if (e == Escapes::Json) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[cp >> 4];
    out += kHex[cp & 15];
  } else {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  }
}

// Per escape form, the bytes that stand as they are, from the two functions
// above: the scan for a run is then one lookup a byte.
struct PlainBytes {
  // Indexed by the Escapes value, then by the byte. Bytes from 0x80 up are plain only in Minimal,
  // which therefore copies invalid UTF-8 unchanged; the other forms must decode them to find bad
  // sequences and C1 controls.
  bool plain[4][256] = {};
  constexpr PlainBytes() {
    for (const Escapes e : {Escapes::Debug, Escapes::DebugC0, Escapes::Minimal, Escapes::Json})
      for (int b = 0; b < 256; ++b)
        plain[static_cast<int>(e)][b] =
            b >= 0x80 ? e == Escapes::Minimal
                      : ascii_escape(static_cast<std::uint8_t>(b), e) == nullptr && !numeric_escape(char32_t(b), e);
  }
};
constexpr PlainBytes kPlainBytes;
// A new Escapes value beyond the four rows would index outside the table; this stops the build
// instead.
static_assert(static_cast<int>(Escapes::Debug) < 4 && static_cast<int>(Escapes::DebugC0) < 4 &&
              static_cast<int>(Escapes::Minimal) < 4 && static_cast<int>(Escapes::Json) < 4);

}  // namespace

void append_quoted(std::string& out, std::string_view s, Escapes e) {
  out += '"';
  const bool* plain = kPlainBytes.plain[static_cast<int>(e)];
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand as they are goes in one append.
    std::size_t run = i;
    while (run < s.size() && plain[static_cast<std::uint8_t>(s[run])]) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      // An ASCII byte that ended the run is not plain, so when it has no short escape it needs the
      // numeric one.
      if (const char* esc = ascii_escape(b, e)) out += esc;
      else append_numeric(out, b, e);
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) out += "\xEF\xBF\xBD";
    else if (numeric_escape(c.code_point, e)) append_numeric(out, c.code_point, e);
    else out.append(s.substr(i, c.length));
    i += c.length;
  }
  out += '"';
}

std::string quoted(std::string_view s, Escapes e) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s, e);
  return out;
}

// ---------------------------------------------------------------- ASCII

std::string ascii_lower(std::string_view text) {
  // Bytes of multi-byte characters lie outside A-Z, so UTF-8 text stays intact.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view ascii_trim(std::string_view text) noexcept {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  // Past this check some byte is not white space, so find_last_not_of below finds one too.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A run of \r and \n counts as one break, so empty lines vanish: "a\r\n\nb" gives "a" and "b", and
// breaks alone give no line. The views point into `text`, which must outlive them.
std::vector<std::string_view> strings::split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  constexpr std::string_view breaks = "\r\n";
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of(breaks, pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    // The two are equal only when the text begins with a break; later rounds start on a byte that
    // is none.
    if (end > pos) lines.push_back(text.substr(pos, end - pos));
    pos = text.find_first_not_of(breaks, end);
    if (pos == std::string_view::npos) break;
  }
  return lines;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, since a negative char would give a negative index into kHex.
  for (const unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Upper-case A-F gives -1 as well, so each byte string has exactly one accepted spelling.
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "7f" gives 7 << 4 | 15, which is 127.
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

}  // namespace quenlo::utils
