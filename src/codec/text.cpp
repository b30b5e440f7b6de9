#include "codec/text.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <fmt/format.h>

namespace quenlo::codec {
namespace {

// Shortest round-trip digits: |v| = 0.DIGITS x 10^kk.
struct Decimal {
  std::string digits;  // no leading or trailing zeros
  int kk = 0;          // 10^(kk-1) <= |v| < 10^kk
  bool negative = false;
};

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
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.kk = exp + 1;
  return d;
}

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
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f32(float v) {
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

std::optional<double> parse_f64(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{}) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: beyond the largest double, or closer to zero than the
  // smallest (that reads as a zero). The decimal magnitude tells which.
  std::size_t i = text.starts_with('-') ? 1 : 0;
  const bool negative = i == 1;
  long magnitude = 0;  // the power of ten of the first significant digit, plus one
  bool significant = false, fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
    } else if (!significant && text[i] == '0') {
      if (fraction) --magnitude;
    } else {
      significant = true;
      if (!fraction) ++magnitude;
    }
  }
  if (i + 1 < text.size()) {
    std::string_view digits = text.substr(i + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long exponent = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    // Any exponent this large is far beyond either end of the range.
    constexpr long kFar = 100000;
    if (r.ec == std::errc::result_out_of_range || exponent > kFar || exponent < -kFar)
      exponent = digits.starts_with('-') ? -kFar : kFar;
    magnitude += exponent;
  }
  if (magnitude > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}


}  // namespace quenlo::codec
