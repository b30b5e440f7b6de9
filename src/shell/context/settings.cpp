/*
 * Reads semantic versions from text and writes them back. parse_version peels the text from the
 * right, the build first, then the pre-release, and leaves the three numbers for last. The pieces
 * go through identifiers and numeric, and the first bad one makes the whole result empty.
 */
#include "shell/context/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quenlo::shell::context {
namespace {

// A numeric part: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> numeric(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars reports overflow through `ec` and an early stop, as on "1a", through `end`; both
  // mean no number.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release ones have no
// leading zero.
bool identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    // Catches "a..b" and also "a.", whose last identifier is empty.
    if (id.empty()) return false;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
      return false;
    const bool all_digits = std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // "rc.01" fails as a pre-release, yet "01" passes as a build.
    if (pre_release && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The "+" is cut first because a build may hold "-": "1.2.3+a-b" has no pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = numeric(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

}  // namespace quenlo::shell::context
