#pragma once
// The shell's settings and the package identity: constants of the program,
// built once with the application context and never changed.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/context/url.hpp"

namespace quenlo::shell::context {

// A semantic version (Semantic Versioning 2.0.0).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre{};    // after "-"; empty when absent
  std::string build{};  // after "+"; empty when absent
  bool operator==(const Version&) const = default;
  // "major.minor.patch", then "-pre" and "+build" when present.
  std::string text() const;
};

// Nothing unless `text` is a whole semantic version.
std::optional<Version> parse_version(std::string_view text);

// Directive name -> its sources, one text with single spaces between them,
// as the policy text carries it. Unordered: the served order means nothing.
using ContentSecurityPolicy = std::unordered_map<std::string, std::string>;

struct IdentitySettings {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name{};
  std::optional<std::string> schema{};
  bool operator==(const IdentitySettings&) const = default;
};

// How pages talk to the shell.
enum class BridgePattern : std::uint8_t { Plain, Isolated };

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope{};  // the paths it may serve
  bool operator==(const AssetProtocol&) const = default;
};

struct SecuritySettings {
  ContentSecurityPolicy csp;
  std::optional<ContentSecurityPolicy> dev_csp{};
  bool freeze_prototype = false;
  // When on, the shell adds nothing to the served policy.
  bool no_policy_additions = false;
  AssetProtocol asset_protocol{};
  BridgePattern pattern = BridgePattern::Plain;
  std::optional<std::unordered_map<std::string, std::string>> headers{};
  std::vector<std::string> capabilities{};
  bool operator==(const SecuritySettings&) const = default;
};

struct AppSettings {
  std::vector<nlohmann::json> windows{};
  std::optional<nlohmann::json> tray_icon{};
  bool private_platform_api = false;
  bool global_script_api = false;
  bool gtk_application_id = false;
  SecuritySettings security{};
  bool operator==(const AppSettings&) const = default;
};

struct BuildSettings {
  UrlParts dev_url;
  std::string frontend_dist;
  std::optional<std::string> runner{};
  std::optional<std::string> before_dev_command{};
  std::optional<std::string> before_build_command{};
  std::optional<std::string> before_bundle_command{};
  std::optional<std::vector<std::string>> features{};
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders{};
  bool operator==(const BuildSettings&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Packaging only: nothing of it is read while the program runs.
struct BundleSettings {
  bool active = false;
  std::vector<std::string> icons{};
  std::string macos_minimum_system_version;
  bool macos_hardened_runtime = false;
  std::uint32_t dmg_window_width = 0;
  std::uint32_t dmg_window_height = 0;
  Point dmg_app_position{};
  Point dmg_applications_folder_position{};
  std::string ios_minimum_system_version;
  std::uint32_t android_min_sdk = 0;
  std::string rpm_release;
  bool operator==(const BundleSettings&) const = default;
};

struct ShellSettings {
  IdentitySettings identity;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  // Facility key -> its settings; objects keep their keys sorted.
  nlohmann::json facilities = nlohmann::json::object();
  bool operator==(const ShellSettings&) const = default;
};

// Who the shell reports the application to be.
struct PackageIdentity {
  std::string name;
  Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
  bool operator==(const PackageIdentity&) const = default;
};

}  // namespace quenlo::shell::context
