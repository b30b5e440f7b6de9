/*
 * Declares how the application takes in the user-settings feature: two install functions that
 * receive the same Setup, and one function per command that hands back a Start for the command
 * table. Order matters between the installs, because building the settings service looks up the
 * store and stops the process when it is not registered, so install_storage has to succeed before
 * install_service runs. Within the second, the shortcut states have to exist before the service
 * for the same reason. The queue reading must be registered before the first media state event or
 * sleep evaluation asks for it. Both report failure through Result, so a caller has to check one
 * before going on to the next.
 */
#pragma once
// What the user settings add to the application: their store, the runtime
// states of the global shortcuts, the settings service and their commands.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::usersettings {

// Registers the user-settings store on its table.
Result<void> install_storage(const corvane::install::Setup& setup);

// Registers the three shortcuts' runtime states (no shortcut is registered
// until the initialisation task or a setter registers one), what the sleep
// prevention reads of the media-files queue, and the one settings service of
// the run.
Result<void> install_service(const corvane::install::Setup& setup);

// The rows of the command table: the feature's command bodies, each bound
// to its parameters in install.cpp.
namespace rows {
// A row function takes no arguments and returns its Start by value, so the table can be put
// together without an application or a setting at hand. This row stands alone, while the settings
// below come mostly as a get and a set.
quenlo::commands::Start reset_output_file_counter();
quenlo::commands::Start get_hardware_acceleration_enabled();
quenlo::commands::Start set_hardware_acceleration_enabled();
quenlo::commands::Start get_retry_larger_outputs_enabled();
quenlo::commands::Start set_retry_larger_outputs_enabled();
quenlo::commands::Start get_concurrent_jobs();
quenlo::commands::Start set_concurrent_jobs();
quenlo::commands::Start get_jobs_debug_mode();
quenlo::commands::Start set_jobs_debug_mode();
quenlo::commands::Start get_analytics_enabled();
quenlo::commands::Start set_analytics_enabled();
quenlo::commands::Start get_launch_on_login_enabled();
// The login item itself is the only record of this setting.
// launch_at_login::set_launch_at_login_enabled therefore answers the state it reads back after the
// change, which need not equal the value asked for.
quenlo::commands::Start set_launch_on_login_enabled();
quenlo::commands::Start get_prevent_app_sleep_enabled();
// In prevent_app_sleep::set_enabled the sleep rule is evaluated before the store is written, so a
// status that cannot be computed or a refused inhibitor leaves the stored setting as it was.
quenlo::commands::Start set_prevent_app_sleep_enabled();
quenlo::commands::Start get_notifications_suggestion_dismissed();
quenlo::commands::Start set_notifications_suggestion_dismissed();
quenlo::commands::Start get_closed_banner_ids();
quenlo::commands::Start set_banner_closed();
quenlo::commands::Start get_clipboard_auto_compression_media_types();
quenlo::commands::Start set_clipboard_auto_compression_media_types();
quenlo::commands::Start get_clipboard_auto_compression_show_popover_enabled();
quenlo::commands::Start set_clipboard_auto_compression_show_popover_enabled();
quenlo::commands::Start get_deeplink_compression_show_popover_enabled();
quenlo::commands::Start set_deeplink_compression_show_popover_enabled();
quenlo::commands::Start get_show_main_window_on_startup_enabled();
quenlo::commands::Start set_show_main_window_on_startup_enabled();
quenlo::commands::Start get_main_window_file_drop_behaviour();
quenlo::commands::Start set_main_window_file_drop_behaviour();
quenlo::commands::Start get_main_window_always_on_top_enabled();
// The stored value is also flipped by the global shortcut, so a value read earlier through the get
// row may be out of date by the time this one runs.
quenlo::commands::Start set_main_window_always_on_top_enabled();
quenlo::commands::Start get_show_main_window_shortcut();
quenlo::commands::Start set_show_main_window_shortcut();
// Read only in this table: no row here changes the auto-show setting, unlike the auto-hide
// settings further down, which have both directions.
quenlo::commands::Start get_popover_auto_show_enabled();
quenlo::commands::Start get_show_popover_shortcut();
quenlo::commands::Start set_show_popover_shortcut();
quenlo::commands::Start get_require_option_to_show_dropzone();
quenlo::commands::Start set_require_option_to_show_dropzone();
quenlo::commands::Start get_enable_drop_directories();
quenlo::commands::Start set_enable_drop_directories();
quenlo::commands::Start get_drop_directories_depth();
quenlo::commands::Start set_drop_directories_depth();
quenlo::commands::Start get_drop_directories_media_types();
quenlo::commands::Start set_drop_directories_media_types();
quenlo::commands::Start get_enable_watch_directories();
quenlo::commands::Start set_enable_watch_directories();
quenlo::commands::Start get_watch_directories();
// The flag and the list are two settings with two rows, but the service's change event carries
// both, so a listener gets the whole state whichever of them changed.
quenlo::commands::Start set_watch_directories();
quenlo::commands::Start get_watch_directories_show_popover_enabled();
quenlo::commands::Start set_watch_directories_show_popover_enabled();
quenlo::commands::Start get_toggle_main_window_always_on_top_shortcut();
quenlo::commands::Start set_toggle_main_window_always_on_top_shortcut();
quenlo::commands::Start get_enable_popover_auto_hide();
quenlo::commands::Start set_enable_popover_auto_hide();
quenlo::commands::Start get_popover_auto_hide_timeout_ms();
quenlo::commands::Start set_popover_auto_hide_timeout_ms();
quenlo::commands::Start get_embedded_webserver_http_api_enabled();
quenlo::commands::Start set_embedded_webserver_http_api_enabled();
quenlo::commands::Start get_embedded_webserver_mcp_enabled();
quenlo::commands::Start set_embedded_webserver_mcp_enabled();
quenlo::commands::Start get_embedded_webserver_http_api_show_popover_enabled();
quenlo::commands::Start set_embedded_webserver_http_api_show_popover_enabled();
quenlo::commands::Start get_embedded_webserver_mcp_show_popover_enabled();
quenlo::commands::Start set_embedded_webserver_mcp_show_popover_enabled();
quenlo::commands::Start get_embedded_webserver_port();
// In the service's own read an absent secret is a failure and not an empty text, whereas absent
// flags fall back to false.
quenlo::commands::Start get_embedded_webserver_api_secret();
quenlo::commands::Start set_embedded_webserver_port();
quenlo::commands::Start set_embedded_webserver_api_secret();
quenlo::commands::Start get_js_settings();
quenlo::commands::Start set_js_settings();
}  // namespace rows

}  // namespace quenlo::features::usersettings
