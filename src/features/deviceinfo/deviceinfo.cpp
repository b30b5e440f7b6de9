/*
 * Gathers facts about the machine from small system files, the environment and the user database,
 * and keeps the record in the analytics store. A read tries the stored record first when caching
 * is on; otherwise it builds one from placeholder texts, overwriting those it can determine. Steps
 * that fail leave a marker text in their fields instead of an error, so the value shows which step
 * gave up.
 */
#include "features/deviceinfo/deviceinfo.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "features/analytics/storage/storage.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::deviceinfo {
namespace {

// An empty file gives an empty text; nothing is returned only when opening or reading fails.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// All or nothing: one missing or non-text field rejects the whole record. Extra members of an
// object are ignored, while an array must have exactly nine elements in the order of kNames.
std::optional<Info> decode(const nlohmann::json& value) {
  // Same order as the members of Info, which is filled by position below; reordering one without
  // the other would swap fields silently.
  static constexpr std::array<std::string_view, 9> kNames = {"manufacturer",    "model",      "brand",
                                                             "webview_version", "os_version", "os_name",
                                                             "os_arch",         "platform",   "username"};
  std::array<std::string, 9> fields;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      auto it = value.find(std::string(kNames[i]));
      if (it == value.end() || !it->is_string()) return std::nullopt;
      fields[i] = it->get<std::string>();
    }
  } else if (value.is_array()) {
    if (value.size() != kNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (!value[i].is_string()) return std::nullopt;
      fields[i] = value[i].get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  return Info{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7], fields[8]};
}

}  // namespace

Info Info::filled_with(std::string_view text) {
  std::string t(text);
  return Info{t, t, t, t, t, t, t, t, t};
}

Info Info::from_json(const nlohmann::json& value) {
  std::optional<Info> decoded;
  if (value.is_string()) {
    // With exceptions turned off, a syntax error yields a discarded value. Only one level of text
    // is unwrapped: a string inside the string is refused by decode.
    auto inner = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
    if (!inner.is_discarded()) decoded = decode(inner);
  } else {
    decoded = decode(value);
  }
  return decoded ? std::move(*decoded) : filled_with(kUnknownBrokenJson);
}

std::optional<std::string> default_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  std::array<char, 4096> buffer{};
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
  // tested. pw_dir points into `buffer` and has to be copied before returning.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr || !pw.pw_dir)
    return std::nullopt;
  return std::string(pw.pw_dir);
}

std::optional<std::string> last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/home/user/" has lost its trailing slash by now and gives "user"; "/" keeps its one slash, so
  // the part after it is empty and refused.
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string os_version_from_release(std::string_view text) {
  std::optional<std::string> version;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = utils::ascii_trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // The loop runs to the end of the text, so the last VERSION_ID line wins.
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string_view v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    version = std::string(v);
  }
  if (!version || version->empty()) return "Unknown";
  // Up to three numbers joined by dots, completed with zeros.
  std::array<unsigned long, 3> parts{};
  std::string_view rest = *version;
  for (std::size_t i = 0; i < parts.size() && !rest.empty(); ++i) {
    const auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    // The whole piece must be digits, otherwise the version is returned as written. "22.04" parses
    // to 22 and 4 and becomes "22.4.0"; "12" becomes "12.0.0".
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return *version;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    // A trailing dot, as in "12.", would otherwise pass for a complete number.
    if (dot != std::string_view::npos && rest.empty()) return *version;
  }
  if (!rest.empty()) return *version;
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

Info build(const Sources& sources) {
  Info info = Info::filled_with(kUnknownLinux);
  auto vendor = read_file(sources.dmi_dir + "/sys_vendor");
  auto product = read_file(sources.dmi_dir + "/product_name");
  // Both files are needed: with one missing, all three fields keep "unknown_linux" rather than
  // mixing known and unknown.
  if (vendor && product) {
    info.manufacturer = std::string(utils::ascii_trim(*vendor));
    info.brand = info.manufacturer;
    info.model = std::string(utils::ascii_trim(*product));
  }
  std::optional<std::string> webview = sources.webview_version ? sources.webview_version() : std::nullopt;
  info.webview_version = webview.value_or(std::string(kUnknownFallback));
  info.os_version = "Unknown";
  // The first readable file decides, even when it has no VERSION_ID and gives "Unknown"; later
  // paths only stand in for unreadable ones.
  for (const auto& path : sources.os_release) {
    if (auto text = read_file(path)) {
      info.os_version = os_version_from_release(*text);
      break;
    }
  }
  info.os_name = "linux";
  info.os_arch = "x86_64";
  info.platform = info.os_name;
  auto home = sources.home_dir ? sources.home_dir() : default_home_dir();
  auto user = home ? last_component(*home) : std::nullopt;
  info.username = user.value_or(std::string(kUnknownFallback));
  return info;
}

runtime::Task<Result<Info>> read_device_info(std::shared_ptr<const features::analytics::storage::Storage> storage,
                                             bool use_cache, Sources sources) {
  const std::string key(features::analytics::storage::kDeviceInfoKey);
  if (use_cache && storage) {
    auto stored = co_await storage->store().get<nlohmann::json>(key);
    // The outer test covers a failed read, the inner one an absent key. A stored value that does
    // not decode still counts as a hit and comes back with the broken-JSON marker.
    if (stored && *stored) co_return Info::from_json(**stored);
  }
  Info info = build(sources);
  if (storage) {
    auto written = co_await storage->store().set(key, info);
    (void)written;
  }
  co_return info;
}

}  // namespace quenlo::features::deviceinfo
