#pragma once
// The user-settings store: every user preference is one row of one key-value
// table, and this is the one place that knows each key's JSON form and the
// value its getter answers when the key is unset or does not read. Nothing is
// cached: every getter reads the table, so any writer's change shows at the
// next read.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/js/runtime.hpp"
#include "error/error.hpp"
#include "features/mf/media.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/types.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"

namespace quenlo::shell {
class App;
}
namespace quenlo::corvane::config::models {
struct QuenloConfig;
}

namespace quenlo::features::usersettings {

// The keys of the settings table.
namespace keys {
inline constexpr std::string_view embedded_webserver_api_secret = "embedded_webserver_api_secret";
inline constexpr std::string_view hide_dock = "hide_dock";
inline constexpr std::string_view preferred_extension_prefix = "preferred_extension";
// Ends in an underscore already: the key has two before the media type.
inline constexpr std::string_view media_type_concurrent_jobs_prefix = "media_type_concurrent_jobs_";
inline constexpr std::string_view output_file_counter = "output_file_counter";
inline constexpr std::string_view hardware_acceleration = "hardware_acceleration";
inline constexpr std::string_view retry_larger_outputs_enabled = "retry_larger_outputs_enabled";
inline constexpr std::string_view jobs_debug_mode_enabled = "jobs_debug_mode_enabled";
inline constexpr std::string_view enable_copy_fs_metadata = "enable_copy_fs_metadata";
inline constexpr std::string_view analytics_enabled = "analytics_enabled";
inline constexpr std::string_view prevent_app_sleep_enabled = "prevent_app_sleep_enabled";
inline constexpr std::string_view show_main_window_on_startup_enabled = "show_main_window_on_startup_enabled";
inline constexpr std::string_view main_window_file_drop_behaviour = "main_window_file_drop_behaviour";
inline constexpr std::string_view main_window_always_on_top_enabled = "main_window_always_on_top_enabled";
inline constexpr std::string_view show_main_window_shortcut = "show_main_window_shortcut";
inline constexpr std::string_view enable_popover_auto_show = "enable_popover_auto_show";
inline constexpr std::string_view show_popover_shortcut = "show_popover_shortcut";
inline constexpr std::string_view toggle_main_window_always_on_top_shortcut =
    "toggle_main_window_always_on_top_shortcut";
inline constexpr std::string_view notifications_on_complete_mode = "notifications_on_complete_mode";
inline constexpr std::string_view notifications_on_complete_enabled = "notifications_on_complete_enabled";
inline constexpr std::string_view notifications_suggestion_dismissed = "notifications_suggestion_dismissed";
inline constexpr std::string_view closed_banner_ids = "closed_banner_ids";
inline constexpr std::string_view output_files_to_clipboard_on_complete_enabled =
    "output_files_to_clipboard_on_complete_enabled";
inline constexpr std::string_view clipboard_auto_compression_enabled = "clipboard_auto_compression_enabled";
inline constexpr std::string_view clipboard_auto_compression_media_types = "clipboard_auto_compression_media_types";
inline constexpr std::string_view clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled =
    "clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled";
inline constexpr std::string_view clipboard_auto_compression_show_popover_enabled =
    "clipboard_auto_compression_show_popover_enabled";
inline constexpr std::string_view deeplink_compression_show_popover_enabled =
    "deeplink_compression_show_popover_enabled";
inline constexpr std::string_view embedded_webserver_port = "embedded_webserver_port";
inline constexpr std::string_view embedded_webserver_http_api_enabled = "embedded_webserver_http_api_enabled";
inline constexpr std::string_view embedded_webserver_mcp_enabled = "embedded_webserver_mcp_enabled";
inline constexpr std::string_view embedded_webserver_http_api_show_popover_enabled =
    "embedded_webserver_http_api_show_popover_enabled";
inline constexpr std::string_view embedded_webserver_mcp_show_popover_enabled =
    "embedded_webserver_mcp_show_popover_enabled";
inline constexpr std::string_view require_option_to_show_dropzone = "require_option_to_show_dropzone";
inline constexpr std::string_view enable_drop_directories = "enable_drop_directories";
inline constexpr std::string_view drop_directories_depth = "drop_directories_depth";
inline constexpr std::string_view drop_directories_media_types = "drop_directories_media_types";
inline constexpr std::string_view enable_watch_directories = "enable_watch_directories";
inline constexpr std::string_view watch_directories = "watch_directories";
inline constexpr std::string_view watch_directories_show_popover_enabled = "watch_directories_show_popover_enabled";
inline constexpr std::string_view enable_popover_auto_hide = "enable_popover_auto_hide";
inline constexpr std::string_view popover_auto_hide_timeout_ms = "popover_auto_hide_timeout_ms";
inline constexpr std::string_view js_settings = "js_settings";
inline constexpr std::string_view selected_locale = "selected_locale";
inline constexpr std::string_view selected_locale_manually_set = "selected_locale_manually_set";
}  // namespace keys

// "MediaType::Video" and so on: the media type as it appears inside keys only.
std::string_view media_type_key_name(mf::MediaType type);
// "preferred_extension_MediaType::Gif"
std::string preferred_extension_key(mf::MediaType type);
// "media_type_concurrent_jobs__MediaType::Gif"
std::string concurrent_jobs_key(mf::MediaType type);

// The product's lower-case name, "_" and 32 letters and digits from the
// system's secure generator.
std::string generate_embedded_webserver_api_secret();

namespace storage {

using corvane::js::runtime::RuntimeConfig;

// A cheap handle: every copy reaches the same table.
class Storage {
 public:
  // Over the table the configuration names for the user settings; a refused
  // name fails under "store-init-user-settings". The manifest store gives the
  // default concurrency and the extension mapping. Nothing is opened here.
  static Result<Storage> create(const shell::App& app, const quenlo::service::kv_store::KvDatabase& db,
                                const corvane::config::models::QuenloConfig& config,
                                remote_config_manifest::storage::Storage manifest);
  // The registered store; stops the process when there is none yet.
  static std::shared_ptr<Storage> managed(const shell::App& app);

  // Creates the table and, when none is stored, the API secret: true when a
  // new secret was stored, false when one was there already.
  runtime::Task<Result<bool>> init() const;
  runtime::Task<Result<void>> init_table() const;
  runtime::Task<Result<void>> set_embedded_webserver_api_secret(std::string secret) const;

  // Flags; none of them fails. Unset or unreadable: the default in brackets.
  runtime::Task<bool> get_analytics_enabled() const;                     // true
  runtime::Task<bool> get_hardware_acceleration() const;                 // false
  runtime::Task<bool> get_retry_larger_outputs_enabled() const;          // true
  runtime::Task<bool> get_jobs_debug_mode_enabled() const;               // false
  runtime::Task<bool> get_enable_copy_fs_metadata() const;               // false
  runtime::Task<bool> get_show_main_window_on_startup_enabled() const;   // true
  runtime::Task<bool> get_main_window_always_on_top_enabled() const;     // false
  runtime::Task<bool> get_notifications_suggestion_dismissed() const;    // false
  runtime::Task<bool> get_output_files_to_clipboard_on_complete_enabled() const;  // false
  runtime::Task<bool> get_clipboard_auto_compression_enabled() const;    // false
  runtime::Task<bool> get_clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled() const;  // false
  runtime::Task<bool> get_clipboard_auto_compression_show_popover_enabled() const;  // false
  runtime::Task<bool> get_deeplink_compression_show_popover_enabled() const;        // false
  runtime::Task<bool> get_embedded_webserver_http_api_show_popover_enabled() const;  // false
  runtime::Task<bool> get_embedded_webserver_mcp_show_popover_enabled() const;       // false
  runtime::Task<bool> get_require_option_to_show_dropzone() const;       // false
  runtime::Task<bool> get_enable_drop_directories() const;               // true
  runtime::Task<bool> get_enable_watch_directories() const;              // false
  runtime::Task<bool> get_watch_directories_show_popover_enabled() const;  // false
  runtime::Task<bool> get_enable_popover_auto_hide() const;              // true

  // The stored count (0 included), else the manifest's default. A stored
  // value that does not read is reported ("user-settings-get-concurrent-jobs-error").
  runtime::Task<std::uint64_t> get_concurrent_jobs(mf::MediaType type) const;
  // The manifest's default for the media type; without a readable manifest 1,
  // reported as "user-settings-get-default-concurrent-jobs-error".
  runtime::Task<std::uint64_t> get_default_concurrent_jobs(mf::MediaType type) const;
  runtime::Task<std::optional<std::string>> get_preferred_extension(mf::MediaType type) const;
  runtime::Task<std::uint64_t> get_output_file_counter() const;           // 1
  runtime::Task<std::uint64_t> get_popover_auto_hide_timeout_ms() const;  // 5000
  // Both: all four media types.
  runtime::Task<std::vector<mf::MediaType>> get_clipboard_auto_compression_media_types() const;
  runtime::Task<std::vector<mf::MediaType>> get_drop_directories_media_types() const;
  runtime::Task<std::vector<std::string>> get_watch_directories() const;  // empty
  runtime::Task<MainWindowFileDropBehaviour> get_main_window_file_drop_behaviour() const;  // add
  runtime::Task<DropDirectoriesDepth> get_drop_directories_depth() const;                  // limited, 1
  // Each of the three keys on its own: false, false, randomOnAppStart.
  runtime::Task<EmbeddedWebserverSettings> get_embedded_webserver_settings() const;
  // Unset: the configuration's defaults. A failed read or a stored value that
  // does not read fails with "store-get-js-settings-deserialization".
  runtime::Task<Result<RuntimeConfig>> get_js_settings() const;
  runtime::Task<std::optional<std::string>> get_selected_locale() const;
  // The manifest's mapping from lower-case file extension to media type;
  // nothing without a readable manifest.
  runtime::Task<std::optional<std::map<std::string, mf::MediaType>>> get_extension_media_types() const;

  // Each writes its key; a failure leaves the previous value ("kv-store-set").
  runtime::Task<Result<void>> set_output_file_counter(std::uint64_t value) const;
  runtime::Task<Result<void>> set_selected_locale(std::string locale) const;
  runtime::Task<Result<void>> set_selected_locale_manually_set(bool value) const;
  runtime::Task<Result<void>> set_enable_popover_auto_show(bool value) const;
  runtime::Task<Result<void>> set_notifications_suggestion_dismissed(bool value) const;
  runtime::Task<Result<void>> set_clipboard_auto_compression_enabled(bool value) const;

  // The table itself, for the commands' plain writes.
  const quenlo::service::kv_store::KvStore& table() const { return table_; }
  // Where failures that are reported rather than returned go.
  const shell::App& app() const { return *app_; }

 private:
  Storage(const shell::App& app, quenlo::service::kv_store::KvStore table, RuntimeConfig js_defaults,
          remote_config_manifest::storage::Storage manifest);

  const shell::App* app_;
  quenlo::service::kv_store::KvStore table_;
  RuntimeConfig js_defaults_;
  remote_config_manifest::storage::Storage manifest_;
};

}  // namespace storage
}  // namespace quenlo::features::usersettings
