#pragma once
// What machine the application runs on, cached as JSON in the analytics table
// under "device_info" so that repeated identifications read it once.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/analytics/storage/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::deviceinfo {

inline constexpr std::string_view kUnknownLinux = "unknown_linux";
inline constexpr std::string_view kUnknownFallback = "unknown_fallback";
inline constexpr std::string_view kUnknownBrokenJson = "unknown_broken_json";

struct Info {
  std::string manufacturer;
  std::string model;
  std::string brand;
  std::string webview_version;
  std::string os_version;
  std::string os_name;
  std::string os_arch;
  std::string platform;
  std::string username;

  static Info filled_with(std::string_view text);
  // A record object, an array of nine texts, or a string holding either;
  // anything else gives every field "unknown_broken_json".
  static Info from_json(const nlohmann::json& value);
  bool operator==(const Info&) const = default;
};

template <class = void>
auto describe(codec::of<Info>) {
  return codec::record("Info", codec::field("manufacturer", &Info::manufacturer), codec::field("model", &Info::model),
                       codec::field("brand", &Info::brand), codec::field("webview_version", &Info::webview_version),
                       codec::field("os_version", &Info::os_version), codec::field("os_name", &Info::os_name),
                       codec::field("os_arch", &Info::os_arch), codec::field("platform", &Info::platform),
                       codec::field("username", &Info::username));
}

// Where the facts come from; the defaults read the running system.
struct Sources {
  std::string dmi_dir = "/sys/class/dmi/id";
  std::vector<std::string> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  // The system webview's version, nothing when unknown.
  std::function<std::optional<std::string>()> webview_version;
  // HOME when set and not empty, else the user database; nothing without one.
  std::function<std::optional<std::string>()> home_dir;
};

std::optional<std::string> default_home_dir();
// VERSION_ID of an os-release text, as major.minor.patch when numeric;
// "Unknown" without one.
std::string os_version_from_release(std::string_view os_release_text);
// The last component of a path; nothing for "/" or an empty path.
std::optional<std::string> last_component(std::string_view path);

// Builds the record from `sources` (never fails).
Info build(const Sources& sources);

// With use_cache, the stored record when there is one (an unreadable store
// counts as empty); otherwise a fresh record, stored (a failed store is
// ignored) and returned. Never fails; the result type is for the callers.
runtime::Task<Result<Info>> read_device_info(std::shared_ptr<const features::analytics::storage::Storage> storage,
                                             bool use_cache, Sources sources = {});

}  // namespace quenlo::features::deviceinfo
