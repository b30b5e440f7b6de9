// Reading the configuration document into `ConfigRaw` with the messages of a
// strict typed reader: a record's keys are read in the order the text lists
// them, unknown keys are skipped, missing fields are reported in declaration
// order, and a record may also be written as an array of its values.
//
// Window tables are read the way a tagged choice is: the whole table is taken
// first, the tag picks the record, and sequences inside it must hold exactly
// the elements read ("invalid length 3, expected 2 elements in sequence").
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>
#include <vector>

#include "corvane/config/config.hpp"

#include <toml++/toml.h>

namespace quenlo::corvane::config {

namespace {

using namespace models;

// Values inside a window table are read from the buffered table.
enum class Mode { direct, buffered };

Error error_at(const toml::source_region& where, std::string message) {
  if (where.begin.line != 0)
    message += fmt::format(" at line {} column {}", where.begin.line, where.begin.column);
  return Error::msg(std::move(message));
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// What was found, as the messages name it.
std::string unexpected(const toml::node& n) {
  if (auto s = n.as_string()) return "string " + debug_string(s->get());
  if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
  if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (n.is_array()) return "sequence";
  return "map";  // tables, dates and times
}

Error invalid_type(const toml::node& n, std::string_view expected) {
  return error_at(n.source(), fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
}

Error invalid_length(const toml::node& n, size_t found, std::string_view expected) {
  return error_at(n.source(), fmt::format("invalid length {}, expected {}", found, expected));
}

// ---- Scalars ------------------------------------------------------------

Result<std::string> read_string(const toml::node& n, Mode) {
  if (auto s = n.as_string()) return s->get();
  return std::unexpected(invalid_type(n, "a string"));
}

Result<bool> read_bool(const toml::node& n, Mode) {
  if (auto b = n.as_boolean()) return b->get();
  return std::unexpected(invalid_type(n, "a boolean"));
}

Result<double> read_f64(const toml::node& n, Mode) {
  if (auto f = n.as_floating_point()) return f->get();
  if (auto i = n.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(invalid_type(n, "f64"));
}

template <const char* Name>
Result<std::uint64_t> read_unsigned(const toml::node& n, Mode) {
  if (auto i = n.as_integer()) {
    if (i->get() >= 0) return static_cast<std::uint64_t>(i->get());
    return std::unexpected(
        error_at(n.source(), fmt::format("invalid value: integer `{}`, expected {}", i->get(), Name)));
  }
  return std::unexpected(invalid_type(n, Name));
}
constexpr char kU64[] = "u64";
constexpr char kUsize[] = "usize";  // a machine-word count

Result<std::uint8_t> read_u8(const toml::node& n) {
  if (auto i = n.as_integer()) {
    if (i->get() >= 0 && i->get() <= 255) return static_cast<std::uint8_t>(i->get());
    return std::unexpected(error_at(n.source(), fmt::format("invalid value: integer `{}`, expected u8", i->get())));
  }
  return std::unexpected(invalid_type(n, "u8"));
}

// Entries of a table in the order the text lists them.
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_source_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [k, v] : t) entries.emplace_back(&k, &v);
  auto pos = [](const toml::key* k) {
    const auto& b = k->source().begin;
    return std::pair(b.line, b.column);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return pos(a.first) < pos(b.first); });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (const auto& [k, v] : entries) out.emplace_back(k->str(), v);
  return out;
}

// Sequences inside a buffered table must be used up.
Result<void> check_end(const toml::array& a, size_t used, Mode mode) {
  if (mode == Mode::buffered && a.size() > used)
    return std::unexpected(invalid_length(a, a.size(), fmt::format("{} element{} in sequence", used, used == 1 ? "" : "s")));
  return {};
}

Result<Size> read_size(const toml::node& n, Mode mode) {
  const auto* a = n.as_array();
  if (!a) return std::unexpected(invalid_type(n, "a tuple of size 2"));
  if (a->size() < 2) return std::unexpected(invalid_length(n, a->size(), "a tuple of size 2"));
  Size s{TRY(read_f64(*a->get(0), mode)), TRY(read_f64(*a->get(1), mode))};
  TRY(check_end(*a, 2, mode));
  return s;
}

// ---- Colour ---------------------------------------------------------------

Result<Color> parse_hex_color(std::string_view text, const toml::node& n) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (text.starts_with('#')) text.remove_prefix(1);
  std::string digits;
  if (text.size() == 3) {
    for (char c : text) digits.append(2, c);
  } else if (text.size() == 6 || text.size() == 8) {
    digits = text;
  } else {
    return std::unexpected(error_at(
        n.source(), "Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or #ffffffff"));
  }
  std::uint8_t channels[4] = {0, 0, 0, 255};
  for (size_t i = 0; i * 2 < digits.size(); ++i) {
    unsigned value = 0;
    for (char c : std::string_view(digits).substr(i * 2, 2)) {
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return std::unexpected(error_at(n.source(), "invalid digit found in string"));
      value = value * 16 + d;
    }
    channels[i] = static_cast<std::uint8_t>(value);
  }
  return Color{channels[0], channels[1], channels[2], channels[3]};
}

// A colour is a hex text, [r, g, b], [r, g, b, a] or {red, green, blue,
// alpha?}; the first form that fits is taken.
Result<Color> read_color(const toml::node& n, Mode) {
  if (auto s = n.as_string()) return parse_hex_color(s->get(), n);
  if (const auto* a = n.as_array(); a && (a->size() == 3 || a->size() == 4)) {
    std::uint8_t c[4] = {0, 0, 0, 255};
    bool ok = true;
    for (size_t i = 0; i < a->size() && ok; ++i) {
      auto v = read_u8(*a->get(i));
      if (v) c[i] = *v;
      ok = v.has_value();
    }
    if (ok) return Color{c[0], c[1], c[2], c[3]};
  }
  if (const auto* t = n.as_table()) {
    std::optional<std::uint8_t> c[4];
    bool ok = true;
    static constexpr std::string_view kKeys[4] = {"red", "green", "blue", "alpha"};
    for (const auto& [key, value] : entries_in_source_order(*t)) {
      for (size_t i = 0; i < 4; ++i) {
        if (key != kKeys[i]) continue;
        auto v = read_u8(*value);
        if (v) c[i] = *v;
        ok = ok && v.has_value();
      }
    }
    if (ok && c[0] && c[1] && c[2]) return Color{*c[0], *c[1], *c[2], c[3].value_or(255)};
  }
  return std::unexpected(error_at(n.source(), "data did not match any variant of untagged enum Color"));
}

// ---- Records ----------------------------------------------------------------

template <class Rec>
struct Field {
  std::string_view key;
  bool optional = false;
  std::function<Result<void>(Rec&, const toml::node&, Mode)> read;
};

template <class Rec, class T>
Field<Rec> field(std::string_view key, T Rec::*member, Result<T> (*read)(const toml::node&, Mode)) {
  return {key, false, [=](Rec& r, const toml::node& n, Mode m) -> Result<void> {
            r.*member = TRY(read(n, m));
            return {};
          }};
}

template <class Rec, class T>
Field<Rec> optional(std::string_view key, std::optional<T> Rec::*member,
                    Result<T> (*read)(const toml::node&, Mode)) {
  return {key, true, [=](Rec& r, const toml::node& n, Mode m) -> Result<void> {
            r.*member = TRY(read(n, m));
            return {};
          }};
}

struct Shape {
  std::string expecting;  // "struct MenuConfig"
  std::string in_array;   // "struct MenuConfig with 3 elements"
};

template <class Rec>
Result<Rec> read_fields_from_table(const toml::table& t, const std::vector<Field<Rec>>& fields, Mode mode,
                                   std::span<const std::string_view> skip = {}) {
  Rec rec{};
  std::vector<bool> seen(fields.size());
  for (const auto& [key, value] : entries_in_source_order(t)) {
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      TRY(fields[i].read(rec, *value, mode));
      seen[i] = true;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && !fields[i].optional)
      return std::unexpected(error_at(t.source(), fmt::format("missing field `{}`", fields[i].key)));
  return rec;
}

template <class Rec>
Result<Rec> read_fields_from_array(const toml::array& a, size_t first, const std::vector<Field<Rec>>& fields,
                                   const Shape& shape, Mode mode) {
  Rec rec{};
  const size_t available = a.size() - first;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i >= available) return std::unexpected(invalid_length(a, i, shape.in_array));
    TRY(fields[i].read(rec, *a.get(first + i), mode));
  }
  if (mode == Mode::buffered && available > fields.size())
    return std::unexpected(invalid_length(a, available, fmt::format("{} elements in sequence", fields.size())));
  return rec;
}

template <class Rec>
Result<Rec> read_record(const toml::node& n, const std::vector<Field<Rec>>& fields, const Shape& shape, Mode mode) {
  if (const auto* t = n.as_table()) return read_fields_from_table(*t, fields, mode);
  if (const auto* a = n.as_array()) return read_fields_from_array(*a, 0, fields, shape, mode);
  return std::unexpected(invalid_type(n, shape.expecting));
}

template <class Rec>
Result<std::vector<Rec>> read_list(const toml::node& n, Result<Rec> (*read)(const toml::node&, Mode), Mode mode) {
  const auto* a = n.as_array();
  if (!a) return std::unexpected(invalid_type(n, "a sequence"));
  std::vector<Rec> out;
  for (const auto& e : *a) out.push_back(TRY(read(e, mode)));
  return out;
}

// ---- The sections -------------------------------------------------------------

#define QUENLO_RECORD(Type, reader, ...)                                               \
  Result<Type> reader(const toml::node& n, Mode mode) {                                \
    static const std::vector<Field<Type>> fields = {__VA_ARGS__};                      \
    static const Shape shape{"struct " #Type, with_elements(#Type, fields.size())};    \
    return read_record(n, fields, shape, mode);                                        \
  }

std::string with_elements(std::string_view type, size_t n) {
  return fmt::format("struct {} with {} element{}", type, n, n == 1 ? "" : "s");
}

QUENLO_RECORD(DeeplinksConfig, read_deeplinks, field("scheme", &DeeplinksConfig::scheme, read_string))

QUENLO_RECORD(L10nConfig, read_l10n, field("default_locale", &L10nConfig::default_locale, read_string),
              field("remote_translations_combined_core_url", &L10nConfig::remote_translations_combined_core_url,
                    read_string),
              field("remote_translations_combined_react_url", &L10nConfig::remote_translations_combined_react_url,
                    read_string))

QUENLO_RECORD(AnalyticsConfig, read_analytics, field("package_name", &AnalyticsConfig::package_name, read_string),
              field("signals_recovery_file_name", &AnalyticsConfig::signals_recovery_file_name, read_string),
              field("posthog_api_key", &AnalyticsConfig::posthog_api_key, read_string),
              field("posthog_api_url", &AnalyticsConfig::posthog_api_url, read_string),
              field("posthog_library_name", &AnalyticsConfig::posthog_library_name, read_string))

QUENLO_RECORD(AboutConfig, read_about,
              field("licences_url_template", &AboutConfig::licences_url_template, read_string),
              field("licences_signature_url_template", &AboutConfig::licences_signature_url_template, read_string))

QUENLO_RECORD(RemoteConfigManifestConfig, read_remote_config_manifest,
              field("manifest_url", &RemoteConfigManifestConfig::manifest_url, read_string),
              field("manifest_signature_url", &RemoteConfigManifestConfig::manifest_signature_url, read_string),
              field("manifest_fallback_url", &RemoteConfigManifestConfig::manifest_fallback_url, read_string),
              field("manifest_fallback_signature_url", &RemoteConfigManifestConfig::manifest_fallback_signature_url,
                    read_string),
              field("fetch_attempts", &RemoteConfigManifestConfig::fetch_attempts, read_unsigned<kUsize>))

QUENLO_RECORD(LoggingConfig, read_logging, field("level", &LoggingConfig::level, read_string),
              field("directory", &LoggingConfig::directory, read_string))

// The fields of one window variant, first the five both share.
template <class W>
std::vector<Field<W>> window_fields(std::string_view first, Size W::*first_size, std::string_view second,
                                    Size W::*second_size) {
  return {field("label", &W::label, read_string),
          field("url", &W::url, read_string),
          field("color", &W::color, read_color),
          optional("radius", &W::radius, read_f64),
          field("blur_enabled", &W::blur_enabled, read_bool),
          field(first, first_size, read_size),
          field(second, second_size, read_size)};
}

const std::vector<Field<WindowConfig::Default>>& default_fields() {
  static const auto f = window_fields<WindowConfig::Default>("size_default", &WindowConfig::Default::size_default,
                                                             "size_min", &WindowConfig::Default::size_min);
  return f;
}
const std::vector<Field<WindowConfig::Popover>>& popover_fields() {
  static const auto f = window_fields<WindowConfig::Popover>("size_empty", &WindowConfig::Popover::size_empty,
                                                             "size_with_content",
                                                             &WindowConfig::Popover::size_with_content);
  return f;
}

constexpr std::string_view kVariants[] = {"default", "popover"};

Result<size_t> read_window_tag(const toml::node& n) {
  if (auto s = n.as_string()) {
    for (size_t i = 0; i < 2; ++i)
      if (s->get() == kVariants[i]) return i;
    return std::unexpected(error_at(
        n.source(), fmt::format("unknown variant `{}`, expected `default` or `popover`", s->get())));
  }
  if (auto i = n.as_integer()) {
    if (i->get() >= 0 && i->get() < 2) return static_cast<size_t>(i->get());
    return std::unexpected(error_at(
        n.source(), fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", i->get())));
  }
  return std::unexpected(invalid_type(n, "variant identifier"));
}

Result<WindowConfig> read_window(const toml::node& n, Mode) {
  constexpr std::string_view kTag = "variant";
  if (const auto* t = n.as_table()) {
    // The tag is taken from anywhere in the table before the record is read.
    std::optional<size_t> variant;
    for (const auto& [key, value] : entries_in_source_order(*t))
      if (key == kTag) variant = TRY(read_window_tag(*value));
    if (!variant) return std::unexpected(error_at(t->source(), "missing field `variant`"));
    const std::string_view skip[] = {kTag};
    if (*variant == 0) return WindowConfig{TRY(read_fields_from_table(*t, default_fields(), Mode::buffered, skip))};
    return WindowConfig{TRY(read_fields_from_table(*t, popover_fields(), Mode::buffered, skip))};
  }
  if (const auto* a = n.as_array()) {
    if (a->empty()) return std::unexpected(error_at(a->source(), "missing field `variant`"));
    const size_t variant = TRY(read_window_tag(*a->get(0)));
    if (variant == 0)
      return WindowConfig{TRY(read_fields_from_array(
          *a, 1, default_fields(), Shape{"", "struct variant WindowConfig::Default with 7 elements"}, Mode::buffered))};
    return WindowConfig{TRY(read_fields_from_array(
        *a, 1, popover_fields(), Shape{"", "struct variant WindowConfig::Popover with 7 elements"}, Mode::buffered))};
  }
  return std::unexpected(invalid_type(n, "internally tagged enum WindowConfig"));
}

QUENLO_RECORD(AppWindowsConfig, read_app_windows, field("main", &AppWindowsConfig::main, read_window),
              field("settings", &AppWindowsConfig::settings, read_window),
              field("debug_traces", &AppWindowsConfig::debug_traces, read_window),
              field("media_preview", &AppWindowsConfig::media_preview, read_window),
              field("popover", &AppWindowsConfig::popover, read_window))

QUENLO_RECORD(MenuItemConfig, read_menu_item, field("id", &MenuItemConfig::id, read_string),
              optional("keyboard", &MenuItemConfig::keyboard, read_string))

QUENLO_RECORD(MenuItemsConfig, read_menu_items, field("quit", &MenuItemsConfig::quit, read_menu_item),
              field("show_main_window", &MenuItemsConfig::show_main_window, read_menu_item),
              field("settings", &MenuItemsConfig::settings, read_menu_item),
              field("dock_visibility", &MenuItemsConfig::dock_visibility, read_menu_item))

QUENLO_RECORD(MenuConfig, read_menu, field("id", &MenuConfig::id, read_string),
              field("popover_offset", &MenuConfig::popover_offset, read_f64),
              field("items", &MenuConfig::items, read_menu_items))

QUENLO_RECORD(DatabaseConfig, read_database,
              field("extensions_file_name", &DatabaseConfig::extensions_file_name, read_string),
              field("stores_file_name", &DatabaseConfig::stores_file_name, read_string))

QUENLO_RECORD(StoreConfigRaw, read_store,
              field("remote_config_manifest_table_name", &StoreConfigRaw::remote_config_manifest_table_name,
                    read_string),
              field("bootstrapper_table_name", &StoreConfigRaw::bootstrapper_table_name, read_string),
              field("dependencies_metadata_table_name", &StoreConfigRaw::dependencies_metadata_table_name,
                    read_string),
              field("about_table_name", &StoreConfigRaw::about_table_name, read_string),
              field("analytics_table_name", &StoreConfigRaw::analytics_table_name, read_string),
              field("l10n_table_name", &StoreConfigRaw::l10n_table_name, read_string),
              field("extensions_table_name", &StoreConfigRaw::extensions_table_name, read_string),
              field("extensions_remote_state_table_name", &StoreConfigRaw::extensions_remote_state_table_name,
                    read_string),
              field("extensions_publishers_table_name", &StoreConfigRaw::extensions_publishers_table_name,
                    read_string),
              field("extensions_variables_table_name", &StoreConfigRaw::extensions_variables_table_name,
                    read_string),
              field("media_presets_table_name", &StoreConfigRaw::media_presets_table_name, read_string),
              field("watch_directories_settings_table_name", &StoreConfigRaw::watch_directories_settings_table_name,
                    read_string),
              field("user_settings_table_name", &StoreConfigRaw::user_settings_table_name, read_string),
              field("software_update_table_name", &StoreConfigRaw::software_update_table_name, read_string))

QUENLO_RECORD(DependenciesConfig, read_dependencies,
              field("directory_path", &DependenciesConfig::directory_path, read_string),
              field("download_retries", &DependenciesConfig::download_retries, read_unsigned<kU64>),
              field("unzip_retries", &DependenciesConfig::unzip_retries, read_unsigned<kU64>))

QUENLO_RECORD(CliExtensionsPredefinedExtensionConfig, read_predefined_extension,
              field("url", &CliExtensionsPredefinedExtensionConfig::url, read_string),
              field("signature_url", &CliExtensionsPredefinedExtensionConfig::signature_url, read_string))

Result<std::vector<CliExtensionsPredefinedExtensionConfig>> read_predefined_extensions(const toml::node& n, Mode m) {
  return read_list(n, read_predefined_extension, m);
}

QUENLO_RECORD(CliExtensionsConfig, read_cli_extensions,
              field("predefined_extensions", &CliExtensionsConfig::predefined_extensions, read_predefined_extensions),
              field("publishing_registry_url", &CliExtensionsConfig::publishing_registry_url, read_string),
              field("publishing_registry_signature_url", &CliExtensionsConfig::publishing_registry_signature_url,
                    read_string))

QUENLO_RECORD(MediaPresetsConfig, read_media_presets,
              field("output_file_custom_name_default_pattern",
                    &MediaPresetsConfig::output_file_custom_name_default_pattern, read_string))

QUENLO_RECORD(JsSettingsConfig, read_js_settings,
              field("default_memory_limit", &JsSettingsConfig::default_memory_limit, read_unsigned<kU64>),
              field("default_max_stack_size", &JsSettingsConfig::default_max_stack_size, read_unsigned<kU64>),
              field("default_gc_threshold", &JsSettingsConfig::default_gc_threshold, read_unsigned<kU64>))

QUENLO_RECORD(JsConfig, read_js, field("settings", &JsConfig::settings, read_js_settings))

QUENLO_RECORD(ConfigRaw, read_config_raw, field("deeplinks", &ConfigRaw::deeplinks, read_deeplinks),
              field("l10n", &ConfigRaw::l10n, read_l10n), field("analytics", &ConfigRaw::analytics, read_analytics),
              field("about", &ConfigRaw::about, read_about),
              field("remote_config_manifest", &ConfigRaw::remote_config_manifest, read_remote_config_manifest),
              field("logging", &ConfigRaw::logging, read_logging),
              field("app_windows", &ConfigRaw::app_windows, read_app_windows),
              field("menu", &ConfigRaw::menu, read_menu), field("database", &ConfigRaw::database, read_database),
              field("store", &ConfigRaw::store, read_store),
              field("dependencies", &ConfigRaw::dependencies, read_dependencies),
              field("cli_extensions", &ConfigRaw::cli_extensions, read_cli_extensions),
              field("media_presets", &ConfigRaw::media_presets, read_media_presets),
              field("js", &ConfigRaw::js, read_js))

}  // namespace

Result<ConfigRaw> parse_document(std::string_view toml_text) {
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(error_at(e.source(), std::string(e.description())));
  }
  return read_config_raw(doc, Mode::direct);
}

}  // namespace quenlo::corvane::config
