#include "utils/strings.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quenlo::utils {
namespace {

// Decodes one sequence at `pos`. Returns its length and code point, or the
// length of the invalid subsequence (0 for a truncated tail) with ok=false.
struct Step {
  bool ok;
  std::size_t len;
  char32_t cp;
};

Step decode_at(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {true, 1, b0};
  std::size_t need;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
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
    return {false, 1, 0};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return {false, 0, static_cast<char32_t>(i)};
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {false, i, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, need + 1, cp};
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string Utf8Error::describe() const {
  if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step st = decode_at(bytes, pos);
    if (!st.ok) return Utf8Error{pos, st.len};
    pos += st.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step st = decode_at(bytes, pos);
    if (st.ok) {
      out.append(bytes.substr(pos, st.len));
      pos += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A truncated tail is one invalid subsequence: everything up to the end.
      pos = st.len == 0 ? bytes.size() : pos + st.len;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // Leading side: decode forward.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Step st = decode_at(text, begin);
    if (!st.ok || !is_white_space(st.cp)) break;
    begin += st.len;
  }
  // Trailing side: find the start of the last sequence and decode it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Step st = decode_at(text.substr(0, end), start);
    if (!st.ok || start + st.len != end || !is_white_space(st.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quenlo::utils
