#pragma once
// The configuration model: the sections of the embedded document as records,
// the raw document (`ConfigRaw`) and the configuration the program reads
// (`QuenloConfig`). All of it is read-only once loaded.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenlo::corvane::config::models {

struct DeeplinksConfig {
  std::string scheme;
  bool operator==(const DeeplinksConfig&) const = default;
};

struct L10nConfig {
  std::string default_locale;
  std::string remote_translations_combined_core_url;
  std::string remote_translations_combined_react_url;
  bool operator==(const L10nConfig&) const = default;
};

struct AnalyticsConfig {
  std::string package_name;
  std::string signals_recovery_file_name;
  std::string posthog_api_key;
  std::string posthog_api_url;
  std::string posthog_library_name;
  bool operator==(const AnalyticsConfig&) const = default;
};

struct AboutConfig {
  std::string licences_url_template;  // with the placeholder "{platform}"
  std::string licences_signature_url_template;
  bool operator==(const AboutConfig&) const = default;
};

struct RemoteConfigManifestConfig {
  std::string manifest_url;
  std::string manifest_signature_url;
  std::string manifest_fallback_url;
  std::string manifest_fallback_signature_url;
  std::uint64_t fetch_attempts = 0;
  bool operator==(const RemoteConfigManifestConfig&) const = default;
};

struct LoggingConfig {
  std::string level;
  std::string directory;
  bool operator==(const LoggingConfig&) const = default;
};

// The GUI shell's colour value.
struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Color&) const = default;
};

// Logical points.
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// The records of the two kinds of window (`WindowConfig::Default` and
// `WindowConfig::Popover`).
struct DefaultWindowConfig {
  std::string label;
  std::string url;
  Color color;
  std::optional<double> radius;
  bool blur_enabled = false;
  Size size_default;
  Size size_min;
  bool operator==(const DefaultWindowConfig&) const = default;
};

struct PopoverWindowConfig {
  std::string label;
  std::string url;
  Color color;
  std::optional<double> radius;
  bool blur_enabled = false;
  Size size_empty;
  Size size_with_content;
  bool operator==(const PopoverWindowConfig&) const = default;
};

// A window, read as a tagged choice on the key "variant".
struct WindowConfig {
  using Default = DefaultWindowConfig;
  using Popover = PopoverWindowConfig;
  std::variant<Default, Popover> value;

  // The fields both variants share.
  const std::string& label() const;
  const std::string& url() const;
  const Color& color() const;
  const std::optional<double>& radius() const;
  bool blur_enabled() const;
  bool is_popover() const { return std::holds_alternative<Popover>(value); }
  // The size the window is created with, then the minimum size (a popover's
  // size with content, which is not a minimum).
  Size first_size() const;
  Size second_size() const;

  bool operator==(const WindowConfig&) const = default;
};

struct AppWindowsConfig {
  WindowConfig main;
  WindowConfig settings;
  WindowConfig debug_traces;
  WindowConfig media_preview;
  WindowConfig popover;
  bool operator==(const AppWindowsConfig&) const = default;
};

struct MenuItemConfig {
  std::string id;
  std::optional<std::string> keyboard;  // an accelerator in the shell's notation
  bool operator==(const MenuItemConfig&) const = default;
};

struct MenuItemsConfig {
  MenuItemConfig quit;
  MenuItemConfig show_main_window;
  MenuItemConfig settings;
  MenuItemConfig dock_visibility;
  bool operator==(const MenuItemsConfig&) const = default;
};

struct MenuConfig {
  std::string id;
  double popover_offset = 0;
  MenuItemsConfig items;
  bool operator==(const MenuConfig&) const = default;
};

struct DatabaseConfig {
  std::string extensions_file_name;
  std::string stores_file_name;
  bool operator==(const DatabaseConfig&) const = default;
};

// Names of the key-value tables, one per store.
struct StoreConfigRaw {
  std::string remote_config_manifest_table_name;
  std::string bootstrapper_table_name;
  std::string dependencies_metadata_table_name;
  std::string about_table_name;
  std::string analytics_table_name;
  std::string l10n_table_name;
  std::string extensions_table_name;
  std::string extensions_remote_state_table_name;
  std::string extensions_publishers_table_name;
  std::string extensions_variables_table_name;
  std::string media_presets_table_name;
  std::string watch_directories_settings_table_name;
  std::string user_settings_table_name;
  std::string software_update_table_name;
  bool operator==(const StoreConfigRaw&) const = default;
};

struct DependenciesConfig {
  std::string directory_path;
  std::uint64_t download_retries = 0;
  std::uint64_t unzip_retries = 0;
  bool operator==(const DependenciesConfig&) const = default;
};

struct CliExtensionsPredefinedExtensionConfig {
  std::string url;
  std::string signature_url;
  bool operator==(const CliExtensionsPredefinedExtensionConfig&) const = default;
};

struct CliExtensionsConfig {
  std::vector<CliExtensionsPredefinedExtensionConfig> predefined_extensions;
  std::string publishing_registry_url;
  std::string publishing_registry_signature_url;
  bool operator==(const CliExtensionsConfig&) const = default;
};

struct MediaPresetsConfig {
  std::string output_file_custom_name_default_pattern;
  bool operator==(const MediaPresetsConfig&) const = default;
};

// Bytes.
struct JsSettingsConfig {
  std::uint64_t default_memory_limit = 0;
  std::uint64_t default_max_stack_size = 0;
  std::uint64_t default_gc_threshold = 0;
  bool operator==(const JsSettingsConfig&) const = default;
};

struct JsConfig {
  JsSettingsConfig settings;
  bool operator==(const JsConfig&) const = default;
};

// The document as read, one member per top-level table.
struct ConfigRaw {
  DeeplinksConfig deeplinks;
  L10nConfig l10n;
  AnalyticsConfig analytics;
  AboutConfig about;
  RemoteConfigManifestConfig remote_config_manifest;
  LoggingConfig logging;
  AppWindowsConfig app_windows;
  MenuConfig menu;
  DatabaseConfig database;
  StoreConfigRaw store;
  DependenciesConfig dependencies;
  CliExtensionsConfig cli_extensions;
  MediaPresetsConfig media_presets;
  JsConfig js;
  bool operator==(const ConfigRaw&) const = default;
};

// The application configuration. Registered once as managed state and never
// changed afterwards.
struct QuenloConfig {
  DeeplinksConfig deeplinks;
  L10nConfig l10n;
  AnalyticsConfig analytics;
  AboutConfig about;
  RemoteConfigManifestConfig remote_config_manifest;
  LoggingConfig logging;
  AppWindowsConfig app_windows;
  MenuConfig menu;
  DatabaseConfig database;
  StoreConfigRaw store;
  DependenciesConfig dependencies;
  CliExtensionsConfig cli_extensions;
  MediaPresetsConfig media_presets;
  JsConfig js;
  // The PEM text of the Ed25519 key that verifies signatures of remote files;
  // parsed by the verifier, not here.
  std::string remote_configs_signing_public_key;
  bool operator==(const QuenloConfig&) const = default;
};

}  // namespace quenlo::corvane::config::models
