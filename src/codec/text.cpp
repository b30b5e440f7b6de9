/*
 * Turns floating-point numbers into text, and decodes, encodes and escapes UTF-8. A number goes
 * through decompose, which finds its shortest digits and decimal exponent; layout or display_f64
 * then places the point and the padding zeros. The string routines step through their input with
 * decode_one, which moves the index itself and returns 0xFFFFFFFF where no valid sequence starts.
 * No state is kept between calls.
 */
#include "codec/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace quenlo::codec {
namespace {

// Shortest round-trip digits: |v| = 0.DIGITS x 10^kk.
struct Decimal {
  std::string digits;  // no leading or trailing zeros
  int kk = 0;          // 10^(kk-1) <= |v| < 10^kk
  bool negative = false;
};

// Needs a finite, non-zero value: 1500.0 prints as "1.5e+03" and gives digits "15" and kk = 4. A
// template, so that a float gets its own shortest digits; 0.1f widened to double would come out as
// 0.10000000149011612.
template <class F>
Decimal decompose(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Decimal d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  // atoi takes the '+' that to_chars writes before a positive exponent; std::from_chars would
  // reject it.
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.kk = exp + 1;
  return d;
}

// Plain notation holds while min_kk < kk <= max_plain, an exponent is used outside. With 16 and
// -5, 1e15 (kk = 16) is written in full and 1e16 as "1e16"; 1e-5 (kk = -4) gives "0.00001" and
// 1e-6 gives "1e-6".
std::string layout(const Decimal& d, int max_plain, int min_kk) {
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  const int k = d.kk - length;
  const int kk = d.kk;
  if (0 <= k && kk <= max_plain) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_plain) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (min_kk < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (length == 1) {
    out += d.digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += d.digits[0];
    out += '.';
    out += d.digits.substr(1);
    out += 'e';
    // The point now stands after the first digit instead of before it, hence kk - 1.
    out += std::to_string(kk - 1);
  }
  return out;
}

// Success moves i past the whole sequence, failure by one byte, so a loop over the text always
// advances. The caller must keep i < s.size().
std::uint32_t decode_one(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = 0;
  std::uint32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) n = 1, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 2, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 3, cp = b0 & 0x07, min = 0x10000;
  else {
    ++i;
    return 0xFFFFFFFF;
  }
  // The last continuation byte would stand at i + n, which has to lie inside the text.
  if (i + static_cast<std::size_t>(n) >= s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFFFFFF;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below its min of 0x80), values past U+10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFFFFFF;
  }
  i += static_cast<std::size_t>(n) + 1;
  return cp;
}

}  // namespace

std::string format_f32(float v) {
  // Zero has no non-zero digit for kk to count from, so it never reaches decompose; -0.0 == 0
  // holds, so the sign comes from signbit.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  return layout(decompose(v), 13, -6);
}

std::string format_f64(double v) {
  if (!std::isfinite(v)) return display_f64(v);  // NaN and infinities come from JSON5 and JSON values
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  return layout(decompose(v), 16, -5);
}

std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const Decimal d = decompose(v);
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  // No exponent form here, only padding: 1e21 becomes 22 digits and ".0", and 2.5e-4 (kk = -3)
  // becomes "0.00025".
  if (d.kk >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.kk - length), '0');
    out += ".0";
  } else if (d.kk > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(d.kk)) + "." + d.digits.substr(static_cast<std::size_t>(d.kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.kk), '0');
    out += d.digits;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (decode_one(s, i) == 0xFFFFFFFF) return false;
  return true;
}

// The lead byte takes the top bits and each later byte six more: U+20AC becomes E2 82 AC. The code
// point is not checked.
void append_utf8(std::string& out, std::uint32_t cp) {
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

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::uint32_t cp = decode_one(s, i);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      // One U+FFFD for each byte refused: a cut-off E2 82 gives two.
      case 0xFFFFFFFF: append_utf8(out, 0xFFFD); break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += fmt::format("\\u{{{:x}}}", cp);
        else append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t start = i;
      // Decoding only checks the sequence and finds its end; the source bytes are copied as they
      // stand.
      if (decode_one(s, i) == 0xFFFFFFFF) append_utf8(out, 0xFFFD);
      else out.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

}  // namespace quenlo::codec
