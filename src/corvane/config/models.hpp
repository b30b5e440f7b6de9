/*
 * Plain value records hold the parsed settings, and a record's describe overload ties document
 * keys to its members. parse_document asks the codec for a ConfigRaw, whose table leads on to the
 * tables of its sections; map_raw_config then moves the result into a QuenloConfig beside the
 * decoded key. Windows add a choice between two records, which WindowConfig hides behind accessors
 * defined in models.cpp. A new setting needs both a member and an entry in the matching table,
 * since a member without an entry gets nothing from the document. The key strings are independent
 * of the member names, so renaming a string changes the document format.
 */
#pragma once
// The configuration model: the sections of the embedded document as records,
// the raw document (`ConfigRaw`) and the configuration the program reads
// (`QuenloConfig`). All of it is read-only once loaded. Each record's
// document form is its `describe` table below; the codec reads the document
// through them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"

namespace quenlo::corvane::config::models {

// A record even for a single value, so the document keeps it as scheme inside the deeplinks table
// and further keys can join it there.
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
  // Unsigned, so a negative count has no representation; 0 is what a default-constructed record
  // holds, and a reader of this value has to cope with it.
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
  // The member order matters: reader.cpp builds the colour positionally as red, green, blue,
  // alpha. Each channel is one byte, 0 to 255.
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  // Opaque unless stated otherwise, the same default read_color applies to the forms without an
  // alpha, so [255, 136, 0] and Color{255, 136, 0} are equal.
  std::uint8_t alpha = 255;
  bool operator==(const Color&) const = default;
};

// Logical points.
struct Size {
  // read_size fills the two members by position, so width has to stay first. Neither the type nor
  // read_size sets a range; zero and negative values are carried through.
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// The records of the two kinds of window (`WindowConfig::Default` and
// `WindowConfig::Popover`).
struct DefaultWindowConfig {
  // The first five members repeat those of PopoverWindowConfig with the same names and types. The
  // generic lambdas in models.cpp depend on that: they name the member once and are compiled for
  // both records, so a rename in only one record stops the build.
  std::string label;
  std::string url;
  Color color;
  // An absent radius stays distinct from a radius of 0, so callers can tell "not configured" from
  // "square".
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
  // These two sizes take the place of size_default and size_min, and first_size and second_size
  // return them in this order.
  Size size_empty;
  Size size_with_content;
  bool operator==(const PopoverWindowConfig&) const = default;
};

// A window, read as a tagged choice on the key "variant".
struct WindowConfig {
  using Default = DefaultWindowConfig;
  using Popover = PopoverWindowConfig;
  using Variant = std::variant<Default, Popover>;
  // The first alternative is the one a default-constructed variant holds, so WindowConfig{} is a
  // Default window with empty strings and zero sizes. Swapping the alternatives would change that.
  Variant value;

  // The fields both variants share.
  const std::string& label() const;
  // Like the other accessors that return a reference, this points into the active alternative.
  // Assigning a new value to the window may leave the reference dangling.
  const std::string& url() const;
  const Color& color() const;
  const std::optional<double>& radius() const;
  bool blur_enabled() const;
  // The test to make before reading second_size as a minimum, or before taking a concrete record
  // out of value.
  bool is_popover() const { return std::holds_alternative<Popover>(value); }
  // The size the window is created with, then the minimum size (a popover's
  // size with content, which is not a minimum).
  Size first_size() const;
  // For a default window with size_default 800 by 600 and size_min 400 by 300, first_size gives
  // 800 by 600 and this gives 400 by 300. For a popover the pair is size_empty and
  // size_with_content.
  Size second_size() const;

  // Windows of different variants are unequal even when all their shared fields match, because
  // std::variant compares the active alternative first.
  bool operator==(const WindowConfig&) const = default;
};

// The slots are fixed members, not a list, so code reaches a window by name at compile time. The
// type of a slot does not fix its variant: even the popover member can hold either record, and
// is_popover gives the answer.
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
  // Empty when the item has no shortcut; the text is stored unparsed, so a malformed accelerator
  // is not noticed by this record.
  std::optional<std::string> keyboard;  // an accelerator in the shell's notation
  bool operator==(const MenuItemConfig&) const = default;
};

// A closed set of items: another menu entry needs a member here and a field in the table below
// before the document can configure it.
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
  // Keeps the entries in document order and does not remove duplicates. An empty list is a valid
  // value of this type.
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
  // Plain byte counts without a unit suffix: a limit of 64 MiB is the number 67108864. The 64-bit
  // type holds sizes above 4 GiB.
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
  // The member names match the document's top-level keys by convention only; the link that counts
  // is the table for ConfigRaw at the end of this header.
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

// The application configuration: the document's sections and the decoded
// signing key. Registered once as managed state and never changed afterwards.
struct QuenloConfig : ConfigRaw {
  // The PEM text of the Ed25519 key that verifies signatures of remote files;
  // parsed by the verifier, not here.
  std::string remote_configs_signing_public_key;
  // The defaulted comparison covers the ConfigRaw base as well as the key, so two configurations
  // with the same document but different keys are unequal.
  bool operator==(const QuenloConfig&) const = default;
};

// ---- Document forms -------------------------------------------------------
// Records may also be written as arrays of their values in field order.

// A colour is "#RRGGBBAA" hex text (also 3 or 6 digits, "#" optional),
// [r, g, b], [r, g, b, a] or {red, green, blue, alpha?}; written as hex text.
Result<Color> read_color(const codec::Input& in);
// Always writes all eight digits in upper case, so alpha survives a round trip: the text "#f80" is
// read as 255, 136, 0 with alpha 255 and written back as "#FF8800FF".
void write_color(codec::Writer& w, const Color& c);
// The unused template parameter makes this a function template, which may be defined in a header
// included by many sources without a duplicate-definition error, and whose auto return type is
// worked out only on use. The other tables here use the same device.
template <class = void>
auto describe(codec::of<Color>) { return codec::custom<Color>(read_color, write_color); }

// A size is [width, height].
Result<Size> read_size(const codec::Input& in);
// Writes the pair in the order read_size takes it, so width 800 and height 600 come back
// unchanged.
void write_size(codec::Writer& w, const Size& s);
// Custom, not a record, because a size has a positional form only and no width or height keys in
// the document.
template <class = void>
auto describe(codec::of<Size>) { return codec::custom<Size>(read_size, write_size); }

template <class = void>
auto describe(codec::of<DeeplinksConfig>) {
  return codec::record("DeeplinksConfig", codec::field("scheme", &DeeplinksConfig::scheme));
}

template <class = void>
auto describe(codec::of<L10nConfig>) {
  return codec::record(
      "L10nConfig", codec::field("default_locale", &L10nConfig::default_locale),
      codec::field("remote_translations_combined_core_url", &L10nConfig::remote_translations_combined_core_url),
      codec::field("remote_translations_combined_react_url", &L10nConfig::remote_translations_combined_react_url));
}

// The five values share one type, so a key tied to the wrong member would still compile and only
// show up as a wrong value at run time. Keep each string next to its own member when editing.
template <class = void>
auto describe(codec::of<AnalyticsConfig>) {
  return codec::record("AnalyticsConfig", codec::field("package_name", &AnalyticsConfig::package_name),
                       codec::field("signals_recovery_file_name", &AnalyticsConfig::signals_recovery_file_name),
                       codec::field("posthog_api_key", &AnalyticsConfig::posthog_api_key),
                       codec::field("posthog_api_url", &AnalyticsConfig::posthog_api_url),
                       codec::field("posthog_library_name", &AnalyticsConfig::posthog_library_name));
}

template <class = void>
auto describe(codec::of<AboutConfig>) {
  return codec::record("AboutConfig", codec::field("licences_url_template", &AboutConfig::licences_url_template),
                       codec::field("licences_signature_url_template", &AboutConfig::licences_signature_url_template));
}

// Order counts here as in the other records: the array form assigns by position, so moving
// fetch_attempts ahead of the URLs would change what such an array means.
template <class = void>
auto describe(codec::of<RemoteConfigManifestConfig>) {
  using R = RemoteConfigManifestConfig;
  return codec::record("RemoteConfigManifestConfig", codec::field("manifest_url", &R::manifest_url),
                       codec::field("manifest_signature_url", &R::manifest_signature_url),
                       codec::field("manifest_fallback_url", &R::manifest_fallback_url),
                       codec::field("manifest_fallback_signature_url", &R::manifest_fallback_signature_url),
                       codec::field("fetch_attempts", &R::fetch_attempts).named("usize"));  // a machine-word count
}

template <class = void>
auto describe(codec::of<LoggingConfig>) {
  return codec::record("LoggingConfig", codec::field("level", &LoggingConfig::level),
                       codec::field("directory", &LoggingConfig::directory));
}

// Lists the default window's own sizes last, after the five shared fields. The variant tag is not
// a field of this record; it belongs to the tagged choice below.
template <class = void>
auto describe(codec::of<DefaultWindowConfig>) {
  using W = DefaultWindowConfig;
  return codec::record("DefaultWindowConfig", codec::field("label", &W::label), codec::field("url", &W::url),
                       codec::field("color", &W::color), codec::optional("radius", &W::radius),
                       codec::field("blur_enabled", &W::blur_enabled), codec::field("size_default", &W::size_default),
                       codec::field("size_min", &W::size_min));
}

// Its size keys differ from the default window's, so the tag has to agree with the sizes given: a
// table with size_default and size_min does not supply the two sizes named here.
template <class = void>
auto describe(codec::of<PopoverWindowConfig>) {
  using W = PopoverWindowConfig;
  return codec::record("PopoverWindowConfig", codec::field("label", &W::label), codec::field("url", &W::url),
                       codec::field("color", &W::color), codec::optional("radius", &W::radius),
                       codec::field("blur_enabled", &W::blur_enabled), codec::field("size_empty", &W::size_empty),
                       codec::field("size_with_content", &W::size_with_content));
}

// The tag "variant" may stand anywhere in the window's table.
template <class = void>
auto describe(codec::of<WindowConfig::Variant>) {
  // The value under "variant" decides which of the two record tables reads the window's other
  // keys. A third kind of window needs an entry here, an alternative in WindowConfig::Variant, and
  // a decision in first_size and second_size, which treat whatever is not a popover as Default.
  return codec::tagged("variant", "WindowConfig", codec::variant<DefaultWindowConfig>("default", "Default"),
                       codec::variant<PopoverWindowConfig>("popover", "Popover"));
}
// Transparent, so the wrapper adds no level to the document: "variant" and "label" stand side by
// side in the window's table, with no "value" key around them.
template <class = void>
auto describe(codec::of<WindowConfig>) { return codec::transparent(&WindowConfig::value); }

template <class = void>
auto describe(codec::of<AppWindowsConfig>) {
  using A = AppWindowsConfig;
  return codec::record("AppWindowsConfig", codec::field("main", &A::main), codec::field("settings", &A::settings),
                       codec::field("debug_traces", &A::debug_traces), codec::field("media_preview", &A::media_preview),
                       codec::field("popover", &A::popover));
}

// Only the shortcut is listed as optional, matching its std::optional member; the id is an
// ordinary field.
template <class = void>
auto describe(codec::of<MenuItemConfig>) {
  return codec::record("MenuItemConfig", codec::field("id", &MenuItemConfig::id),
                       codec::optional("keyboard", &MenuItemConfig::keyboard));
}

template <class = void>
auto describe(codec::of<MenuItemsConfig>) {
  using M = MenuItemsConfig;
  return codec::record("MenuItemsConfig", codec::field("quit", &M::quit),
                       codec::field("show_main_window", &M::show_main_window), codec::field("settings", &M::settings),
                       codec::field("dock_visibility", &M::dock_visibility));
}

// The nested items are read through the MenuItemsConfig table, so each item is a table of its own
// under items.
template <class = void>
auto describe(codec::of<MenuConfig>) {
  return codec::record("MenuConfig", codec::field("id", &MenuConfig::id),
                       codec::field("popover_offset", &MenuConfig::popover_offset),
                       codec::field("items", &MenuConfig::items));
}

template <class = void>
auto describe(codec::of<DatabaseConfig>) {
  return codec::record("DatabaseConfig", codec::field("extensions_file_name", &DatabaseConfig::extensions_file_name),
                       codec::field("stores_file_name", &DatabaseConfig::stores_file_name));
}

// Fourteen strings in the order of the struct. As the types cannot reveal a mix-up, two exchanged
// entries would send two stores to each other's tables.
template <class = void>
auto describe(codec::of<StoreConfigRaw>) {
  using S = StoreConfigRaw;
  return codec::record("StoreConfigRaw",
                       codec::field("remote_config_manifest_table_name", &S::remote_config_manifest_table_name),
                       codec::field("bootstrapper_table_name", &S::bootstrapper_table_name),
                       codec::field("dependencies_metadata_table_name", &S::dependencies_metadata_table_name),
                       codec::field("about_table_name", &S::about_table_name),
                       codec::field("analytics_table_name", &S::analytics_table_name),
                       codec::field("l10n_table_name", &S::l10n_table_name),
                       codec::field("extensions_table_name", &S::extensions_table_name),
                       codec::field("extensions_remote_state_table_name", &S::extensions_remote_state_table_name),
                       codec::field("extensions_publishers_table_name", &S::extensions_publishers_table_name),
                       codec::field("extensions_variables_table_name", &S::extensions_variables_table_name),
                       codec::field("media_presets_table_name", &S::media_presets_table_name),
                       codec::field("watch_directories_settings_table_name", &S::watch_directories_settings_table_name),
                       codec::field("user_settings_table_name", &S::user_settings_table_name),
                       codec::field("software_update_table_name", &S::software_update_table_name));
}

// Both retry counts are plain numbers side by side, so in the array form only their position tells
// downloads from unzips.
template <class = void>
auto describe(codec::of<DependenciesConfig>) {
  return codec::record("DependenciesConfig", codec::field("directory_path", &DependenciesConfig::directory_path),
                       codec::field("download_retries", &DependenciesConfig::download_retries),
                       codec::field("unzip_retries", &DependenciesConfig::unzip_retries));
}

template <class = void>
auto describe(codec::of<CliExtensionsPredefinedExtensionConfig>) {
  using E = CliExtensionsPredefinedExtensionConfig;
  return codec::record("CliExtensionsPredefinedExtensionConfig", codec::field("url", &E::url),
                       codec::field("signature_url", &E::signature_url));
}

// The list is described by its element: every entry of predefined_extensions goes through the
// table just above, with its own url and signature_url.
template <class = void>
auto describe(codec::of<CliExtensionsConfig>) {
  using C = CliExtensionsConfig;
  return codec::record("CliExtensionsConfig", codec::field("predefined_extensions", &C::predefined_extensions),
                       codec::field("publishing_registry_url", &C::publishing_registry_url),
                       codec::field("publishing_registry_signature_url", &C::publishing_registry_signature_url));
}

template <class = void>
auto describe(codec::of<MediaPresetsConfig>) {
  return codec::record("MediaPresetsConfig",
                       codec::field("output_file_custom_name_default_pattern",
                                    &MediaPresetsConfig::output_file_custom_name_default_pattern));
}

template <class = void>
auto describe(codec::of<JsSettingsConfig>) {
  using J = JsSettingsConfig;
  return codec::record("JsSettingsConfig", codec::field("default_memory_limit", &J::default_memory_limit),
                       codec::field("default_max_stack_size", &J::default_max_stack_size),
                       codec::field("default_gc_threshold", &J::default_gc_threshold));
}

// A level of its own, so the limits sit under js.settings in the document and not directly under
// js.
template <class = void>
auto describe(codec::of<JsConfig>) {
  return codec::record("JsConfig", codec::field("settings", &JsConfig::settings));
}

// The root table that parse_document starts from. It covers the fourteen sections of ConfigRaw and
// nothing of the signing key, which QuenloConfig adds later, so the key cannot be set from the
// document.
template <class = void>
auto describe(codec::of<ConfigRaw>) {
  using C = ConfigRaw;
  return codec::record("ConfigRaw", codec::field("deeplinks", &C::deeplinks), codec::field("l10n", &C::l10n),
                       codec::field("analytics", &C::analytics), codec::field("about", &C::about),
                       codec::field("remote_config_manifest", &C::remote_config_manifest),
                       codec::field("logging", &C::logging), codec::field("app_windows", &C::app_windows),
                       codec::field("menu", &C::menu), codec::field("database", &C::database),
                       codec::field("store", &C::store), codec::field("dependencies", &C::dependencies),
                       codec::field("cli_extensions", &C::cli_extensions),
                       codec::field("media_presets", &C::media_presets), codec::field("js", &C::js));
}

}  // namespace quenlo::corvane::config::models
