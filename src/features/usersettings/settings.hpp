#pragma once
// The user settings as data: each row of the settings table is declared once
// here with its key, the type of its JSON form and the value a reader gets
// when the row is unset, holds another form or cannot be read. The store reads
// and writes any of them through one generic get and set.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane/js/fwd.hpp"
#include "features/mf/types/media.hpp"
#include "features/usersettings/types.hpp"

namespace quenlo::features::usersettings {

// The default of a row whose reader decides what unset means (the API secret,
// the runtime limits, the concurrency): no plain get for it.
struct ReaderDecides {};

// One row: its key, the type T of its JSON form, and its default given as a
// value T can be built from (a range for the lists, so the table stays constant).
template <class T, class Default = T>
struct Setting {
  using Value = T;
  std::string_view key;
  Default fallback{};

  T default_value() const
    requires(!std::is_same_v<Default, ReaderDecides>)
  {
    if constexpr (std::is_constructible_v<T, const Default&>)
      return T(fallback);
    else
      return T(fallback.begin(), fallback.end());
  }
};

// "MediaType::Video" and so on: the media type as it appears inside keys only.
std::string_view media_type_key_name(mf::MediaType type);

// One row per media type: the prefix, "_" and the media type's key name.
template <class T, class Default = T>
struct PerMediaType {
  using Value = T;
  std::string_view prefix;
  Default fallback{};

  std::string key(mf::MediaType type) const {
    return std::string(prefix) + "_" + std::string(media_type_key_name(type));
  }
};

namespace settings {

using MediaTypes = std::vector<mf::MediaType>;
using Texts = std::vector<std::string>;
using Text = std::optional<std::string>;
using AllFour = std::array<mf::MediaType, 4>;
using NoTexts = std::array<std::string_view, 0>;

inline constexpr Setting<EmbeddedWebserverApiSecretParams, ReaderDecides> embedded_webserver_api_secret{
    "embedded_webserver_api_secret"};
inline constexpr Setting<bool> hide_dock{"hide_dock", false};
inline constexpr PerMediaType<Text, std::nullopt_t> preferred_extension{"preferred_extension", std::nullopt};
// The prefix ends in an underscore already: the key has two before the media
// type. Unset: the manifest's default for the type (see concurrent_jobs).
inline constexpr PerMediaType<std::uint64_t, ReaderDecides> media_type_concurrent_jobs{
    "media_type_concurrent_jobs_"};
inline constexpr Setting<std::uint64_t> output_file_counter{"output_file_counter", 1};
inline constexpr Setting<bool> hardware_acceleration{"hardware_acceleration", false};
inline constexpr Setting<bool> retry_larger_outputs_enabled{"retry_larger_outputs_enabled", true};
inline constexpr Setting<bool> jobs_debug_mode_enabled{"jobs_debug_mode_enabled", false};
inline constexpr Setting<bool> enable_copy_fs_metadata{"enable_copy_fs_metadata", false};
inline constexpr Setting<bool> analytics_enabled{"analytics_enabled", true};
inline constexpr Setting<bool> prevent_app_sleep_enabled{"prevent_app_sleep_enabled", false};
inline constexpr Setting<bool> show_main_window_on_startup_enabled{"show_main_window_on_startup_enabled", true};
inline constexpr Setting<MainWindowFileDropBehaviour> main_window_file_drop_behaviour{
    "main_window_file_drop_behaviour", MainWindowFileDropBehaviour::Add};
inline constexpr Setting<bool> main_window_always_on_top_enabled{"main_window_always_on_top_enabled", false};
inline constexpr Setting<Text, std::nullopt_t> show_main_window_shortcut{"show_main_window_shortcut", std::nullopt};
inline constexpr Setting<bool> enable_popover_auto_show{"enable_popover_auto_show", true};
inline constexpr Setting<Text, std::nullopt_t> show_popover_shortcut{"show_popover_shortcut", std::nullopt};
inline constexpr Setting<Text, std::nullopt_t> toggle_main_window_always_on_top_shortcut{
    "toggle_main_window_always_on_top_shortcut", std::nullopt};
// Unset: notifications_on_complete_enabled decides.
inline constexpr Setting<Text, std::nullopt_t> notifications_on_complete_mode{"notifications_on_complete_mode",
                                                                             std::nullopt};
inline constexpr Setting<bool> notifications_on_complete_enabled{"notifications_on_complete_enabled", false};
inline constexpr Setting<bool> notifications_suggestion_dismissed{"notifications_suggestion_dismissed", false};
inline constexpr Setting<Texts, NoTexts> closed_banner_ids{"closed_banner_ids", {}};
inline constexpr Setting<bool> output_files_to_clipboard_on_complete_enabled{
    "output_files_to_clipboard_on_complete_enabled", false};
inline constexpr Setting<bool> clipboard_auto_compression_enabled{"clipboard_auto_compression_enabled", false};
inline constexpr Setting<MediaTypes, AllFour> clipboard_auto_compression_media_types{
    "clipboard_auto_compression_media_types", mf::kAllMediaTypes};
inline constexpr Setting<bool> clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled{
    "clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled", false};
inline constexpr Setting<bool> clipboard_auto_compression_show_popover_enabled{
    "clipboard_auto_compression_show_popover_enabled", false};
inline constexpr Setting<bool> deeplink_compression_show_popover_enabled{"deeplink_compression_show_popover_enabled",
                                                                         false};
inline constexpr Setting<EmbeddedWebserverPortParams> embedded_webserver_port{
    "embedded_webserver_port", embedded_webserver_port::RandomOnAppStart{}};
inline constexpr Setting<bool> embedded_webserver_http_api_enabled{"embedded_webserver_http_api_enabled", false};
inline constexpr Setting<bool> embedded_webserver_mcp_enabled{"embedded_webserver_mcp_enabled", false};
inline constexpr Setting<bool> embedded_webserver_http_api_show_popover_enabled{
    "embedded_webserver_http_api_show_popover_enabled", false};
inline constexpr Setting<bool> embedded_webserver_mcp_show_popover_enabled{
    "embedded_webserver_mcp_show_popover_enabled", false};
inline constexpr Setting<bool> require_option_to_show_dropzone{"require_option_to_show_dropzone", false};
inline constexpr Setting<bool> enable_drop_directories{"enable_drop_directories", true};
inline constexpr Setting<DropDirectoriesDepth> drop_directories_depth{"drop_directories_depth",
                                                                      drop_directories_depth::Limited{1}};
inline constexpr Setting<MediaTypes, AllFour> drop_directories_media_types{"drop_directories_media_types",
                                                                           mf::kAllMediaTypes};
inline constexpr Setting<bool> enable_watch_directories{"enable_watch_directories", false};
inline constexpr Setting<Texts, NoTexts> watch_directories{"watch_directories", {}};
inline constexpr Setting<bool> watch_directories_show_popover_enabled{"watch_directories_show_popover_enabled",
                                                                      false};
inline constexpr Setting<bool> enable_popover_auto_hide{"enable_popover_auto_hide", true};
inline constexpr Setting<std::uint64_t> popover_auto_hide_timeout_ms{"popover_auto_hide_timeout_ms", 5000};
// Unset: the configuration's limits; unreadable: an error (see get_js_settings).
inline constexpr Setting<corvane::js::runtime::RuntimeConfig, ReaderDecides> js_settings{"js_settings"};
inline constexpr Setting<Text, std::nullopt_t> selected_locale{"selected_locale", std::nullopt};
inline constexpr Setting<bool> selected_locale_manually_set{"selected_locale_manually_set", false};

}  // namespace settings

// "preferred_extension_MediaType::Gif"
inline std::string preferred_extension_key(mf::MediaType type) { return settings::preferred_extension.key(type); }
// "media_type_concurrent_jobs__MediaType::Gif"
inline std::string concurrent_jobs_key(mf::MediaType type) { return settings::media_type_concurrent_jobs.key(type); }

}  // namespace quenlo::features::usersettings
