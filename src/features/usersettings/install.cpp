/*
 * Puts this feature's long-lived objects into the app's state and describes its commands.
 * install_storage wraps the key-value database in the settings storage, and install_service adds
 * the shortcut states, the media activity part and the service. The functions in rows each pair
 * one handler with the sources of its parameters and return that as a Start; they do not call the
 * handler themselves. A handler that names the store or the service relies on the matching install
 * step having put it in the app's state.
 */
#include "features/usersettings/install.hpp"

#include <memory>

#include "commands/wrapper/wrapper.hpp"
#include "corvane/config/models.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/commands.hpp"
#include "features/usersettings/commands_side_effects.hpp"
#include "features/usersettings/global_shortcuts.hpp"
#include "features/usersettings/media_activity/media_activity.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/shortcut_states.hpp"
#include "features/usersettings/storage.hpp"
#include "features/usersettings/watch_directories/commands.hpp"
#include "features/usersettings/webserver_settings.hpp"
#include "service/kv_store/kv_database.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings {

// The key-value database must be in the app's state before this runs, because the pointer from get
// is dereferenced at once.
Result<void> install_storage(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // TRY leaves the function while the argument is still being built, so after a failed create
  // nothing is managed and the error goes to the caller.
  app.manage(std::make_shared<storage::Storage>(
      TRY(storage::Storage::create(app, *app.state().get<quenlo::service::kv_store::KvDatabase>(), setup.config))));
  return {};
}

// Has no failing step of its own and returns success at the end; the Result matches the shape of
// install_storage.
Result<void> install_service(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The three shortcut states and the media activity part are in place by the time Service::create
  // receives the app. Keep this order, so that creation can find them.
  app.manage(std::make_shared<toggle_main_window_always_on_top_shortcut::RuntimeState>());
  app.manage(std::make_shared<show_popover_shortcut::RuntimeState>());
  app.manage(std::make_shared<show_main_window_shortcut::RuntimeState>());
  media_activity::install(app);
  app.manage(service::Service::create(app));
  return {};
}

namespace rows {

using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

// Each row has the name of its handler. After the function pointer come the parameter sources, in
// the order of the handler's parameters: arg for a value sent with the call, state for an object
// the app manages.
Start reset_output_file_counter() {
  return command(&usersettings::commands::reset_output_file_counter, state("store"));
}
Start get_hardware_acceleration_enabled() {
  return command(&usersettings::commands::get_hardware_acceleration_enabled, state("store"));
}
Start set_hardware_acceleration_enabled() {
  return command(&usersettings::commands::set_hardware_acceleration_enabled, arg("enabled"), state("store"));
}
Start get_retry_larger_outputs_enabled() {
  return command(&usersettings::commands::get_retry_larger_outputs_enabled, state("store"));
}
Start set_retry_larger_outputs_enabled() {
  return command(&usersettings::commands::set_retry_larger_outputs_enabled, arg("enabled"), state("store"));
}
// The only row with two state sources: the user's count lives in the store and the fallback in the
// manifest.
Start get_concurrent_jobs() {
  return command(&usersettings::commands::get_concurrent_jobs, arg("mediaType"), state("store"), state("manifest"));
}
// Two values come with the call, media type first, and no manifest is involved. Labels of more
// than one word are in camel case, and a caller has to use the same spelling.
Start set_concurrent_jobs() {
  return command(&usersettings::commands::set_concurrent_jobs, arg("mediaType"), arg("concurrentJobs"), state("store"));
}
// Takes the service where the rows above take the store. The choice follows the handler's
// parameter type, so changing the one means changing the other.
Start get_jobs_debug_mode() { return command(&usersettings::commands::get_jobs_debug_mode, state("service")); }
Start set_jobs_debug_mode() {
  return command(&usersettings::commands::set_jobs_debug_mode, arg("enabled"), state("service"));
}
Start get_analytics_enabled() { return command(&usersettings::commands::get_analytics_enabled, state("service")); }
Start set_analytics_enabled() {
  return command(&usersettings::commands::set_analytics_enabled, arg("enabled"), state("service"));
}
// Unlike the getters for always-on-top and app sleep, this one can fail: it asks the
// launch-at-login module for the current state, and an error is both reported and returned.
Start get_launch_on_login_enabled() {
  return command(&usersettings::commands::get_launch_on_login_enabled, state("service"));
}
// The answer comes from the launch-at-login module, so a caller should show the returned value and
// not assume the one it sent.
Start set_launch_on_login_enabled() {
  return command(&usersettings::commands::set_launch_on_login_enabled, arg("enabled"), state("service"));
}
// Goes through the service and answers with a plain success, so a caller sees true or false here
// and no error.
Start get_prevent_app_sleep_enabled() {
  return command(&usersettings::commands::get_prevent_app_sleep_enabled, state("service"));
}
// On success the answer is the value that was sent.
Start set_prevent_app_sleep_enabled() {
  return command(&usersettings::commands::set_prevent_app_sleep_enabled, arg("enabled"), state("service"));
}
Start get_notifications_suggestion_dismissed() {
  return command(&usersettings::commands::get_notifications_suggestion_dismissed, state("store"));
}
Start set_notifications_suggestion_dismissed() {
  return command(&usersettings::commands::set_notifications_suggestion_dismissed, arg("dismissed"), state("store"));
}
Start get_closed_banner_ids() { return command(&usersettings::commands::get_closed_banner_ids, state("store")); }
// Two values again: the id says which banner, closed says what to record for it. Their order here
// has to match the handler's.
Start set_banner_closed() {
  return command(&usersettings::commands::set_banner_closed, arg("id"), arg("closed"), state("store"));
}
// The media types of this feature are bound to the store, while its popover switch just below is
// bound to the service.
Start get_clipboard_auto_compression_media_types() {
  return command(&usersettings::commands::get_clipboard_auto_compression_media_types, state("store"));
}
Start set_clipboard_auto_compression_media_types() {
  return command(&usersettings::commands::set_clipboard_auto_compression_media_types, arg("mediaTypes"),
                 state("store"));
}
// Bound to the service, as are the popover switches for deep links, watched directories and the
// embedded web server further down.
Start get_clipboard_auto_compression_show_popover_enabled() {
  return command(&usersettings::commands::get_clipboard_auto_compression_show_popover_enabled, state("service"));
}
Start set_clipboard_auto_compression_show_popover_enabled() {
  return command(&usersettings::commands::set_clipboard_auto_compression_show_popover_enabled, arg("enabled"),
                 state("service"));
}
Start get_deeplink_compression_show_popover_enabled() {
  return command(&usersettings::commands::get_deeplink_compression_show_popover_enabled, state("service"));
}
Start set_deeplink_compression_show_popover_enabled() {
  return command(&usersettings::commands::set_deeplink_compression_show_popover_enabled, arg("enabled"),
                 state("service"));
}
// Back to the store for both directions, as with the file drop behaviour below.
Start get_show_main_window_on_startup_enabled() {
  return command(&usersettings::commands::get_show_main_window_on_startup_enabled, state("store"));
}
Start set_show_main_window_on_startup_enabled() {
  return command(&usersettings::commands::set_show_main_window_on_startup_enabled, arg("enabled"), state("store"));
}
Start get_main_window_file_drop_behaviour() {
  return command(&usersettings::commands::get_main_window_file_drop_behaviour, state("store"));
}
Start set_main_window_file_drop_behaviour() {
  return command(&usersettings::commands::set_main_window_file_drop_behaviour, arg("behaviour"), state("store"));
}
// Both directions go through the service, and only the setter can answer with an error.
Start get_main_window_always_on_top_enabled() {
  return command(&usersettings::commands::get_main_window_always_on_top_enabled, state("service"));
}
Start set_main_window_always_on_top_enabled() {
  return command(&usersettings::commands::set_main_window_always_on_top_enabled, arg("enabled"), state("service"));
}
// Reading needs just the stored text, so the store is enough. The setter below takes the service,
// because it also has to reach the registered shortcut and the lock. The other two shortcut pairs
// are split the same way.
Start get_show_main_window_shortcut() {
  return command(&usersettings::commands::get_show_main_window_shortcut, state("store"));
}
// The argument is optional: null clears the shortcut, and the answer is then null as well.
Start set_show_main_window_shortcut() {
  return command(&usersettings::commands::set_show_main_window_shortcut, arg("shortcut"), state("service"));
}
// Has no matching set row here, so this value can only be read through these commands.
Start get_popover_auto_show_enabled() {
  return command(&usersettings::commands::get_popover_auto_show_enabled, state("service"));
}
Start get_show_popover_shortcut() {
  return command(&usersettings::commands::get_show_popover_shortcut, state("store"));
}
// Answers with the canonical text, which can differ from the spelling that was sent.
Start set_show_popover_shortcut() {
  return command(&usersettings::commands::set_show_popover_shortcut, arg("shortcut"), state("service"));
}
// From here to the media types of dropped directories, the drop settings all read and write
// through the store.
Start get_require_option_to_show_dropzone() {
  return command(&usersettings::commands::get_require_option_to_show_dropzone, state("store"));
}
Start set_require_option_to_show_dropzone() {
  return command(&usersettings::commands::set_require_option_to_show_dropzone, arg("enabled"), state("store"));
}
Start get_enable_drop_directories() {
  return command(&usersettings::commands::get_enable_drop_directories, state("store"));
}
Start set_enable_drop_directories() {
  return command(&usersettings::commands::set_enable_drop_directories, arg("enabled"), state("store"));
}
Start get_drop_directories_depth() {
  return command(&usersettings::commands::get_drop_directories_depth, state("store"));
}
Start set_drop_directories_depth() {
  return command(&usersettings::commands::set_drop_directories_depth, arg("depth"), state("store"));
}
Start get_drop_directories_media_types() {
  return command(&usersettings::commands::get_drop_directories_media_types, state("store"));
}
Start set_drop_directories_media_types() {
  return command(&usersettings::commands::set_drop_directories_media_types, arg("mediaTypes"), state("store"));
}
// The handlers of this group come from the watch_directories namespace and take the service, even
// for plain reads.
Start get_enable_watch_directories() {
  return command(&usersettings::watch_directories::get_enable_watch_directories, state("service"));
}
Start set_enable_watch_directories() {
  return command(&usersettings::watch_directories::set_enable_watch_directories, arg("enabled"), state("service"));
}
Start get_watch_directories() {
  return command(&usersettings::watch_directories::get_watch_directories, state("service"));
}
Start set_watch_directories() {
  return command(&usersettings::watch_directories::set_watch_directories, arg("directories"), state("service"));
}
Start get_watch_directories_show_popover_enabled() {
  return command(&usersettings::watch_directories::get_watch_directories_show_popover_enabled, state("service"));
}
// The exception in this group: its getter is in watch_directories, but this setter is in commands.
// Moving either handler means changing its qualified name here.
Start set_watch_directories_show_popover_enabled() {
  return command(&usersettings::commands::set_watch_directories_show_popover_enabled, arg("enabled"), state("service"));
}
Start get_toggle_main_window_always_on_top_shortcut() {
  return command(&usersettings::commands::get_toggle_main_window_always_on_top_shortcut, state("store"));
}
// Runs under the same mutex as the start-up registration of this action, so a call made early
// waits until that has finished.
Start set_toggle_main_window_always_on_top_shortcut() {
  return command(&usersettings::commands::set_toggle_main_window_always_on_top_shortcut, arg("shortcut"),
                 state("service"));
}
Start get_enable_popover_auto_hide() {
  return command(&usersettings::commands::get_enable_popover_auto_hide, state("store"));
}
Start set_enable_popover_auto_hide() {
  return command(&usersettings::commands::set_enable_popover_auto_hide, arg("enabled"), state("store"));
}
// Bound to the store, like the auto-hide switch above it; the matching setter expects its value
// under the label timeoutMs.
Start get_popover_auto_hide_timeout_ms() {
  return command(&usersettings::commands::get_popover_auto_hide_timeout_ms, state("store"));
}
Start set_popover_auto_hide_timeout_ms() {
  return command(&usersettings::commands::set_popover_auto_hide_timeout_ms, arg("timeoutMs"), state("store"));
}
// All the embedded web server rows take the service, for reading as well as writing.
Start get_embedded_webserver_http_api_enabled() {
  return command(&usersettings::commands::get_embedded_webserver_http_api_enabled, state("service"));
}
Start set_embedded_webserver_http_api_enabled() {
  return command(&usersettings::commands::set_embedded_webserver_http_api_enabled, arg("enabled"), state("service"));
}
Start get_embedded_webserver_mcp_enabled() {
  return command(&usersettings::commands::get_embedded_webserver_mcp_enabled, state("service"));
}
Start set_embedded_webserver_mcp_enabled() {
  return command(&usersettings::commands::set_embedded_webserver_mcp_enabled, arg("enabled"), state("service"));
}
Start get_embedded_webserver_http_api_show_popover_enabled() {
  return command(&usersettings::commands::get_embedded_webserver_http_api_show_popover_enabled, state("service"));
}
Start set_embedded_webserver_http_api_show_popover_enabled() {
  return command(&usersettings::commands::set_embedded_webserver_http_api_show_popover_enabled, arg("enabled"),
                 state("service"));
}
Start get_embedded_webserver_mcp_show_popover_enabled() {
  return command(&usersettings::commands::get_embedded_webserver_mcp_show_popover_enabled, state("service"));
}
Start set_embedded_webserver_mcp_show_popover_enabled() {
  return command(&usersettings::commands::set_embedded_webserver_mcp_show_popover_enabled, arg("enabled"),
                 state("service"));
}
// The two getters come first and the two setters follow, so the pairs for port and secret are
// interleaved here.
Start get_embedded_webserver_port() {
  return command(&usersettings::commands::get_embedded_webserver_port, state("service"));
}
Start get_embedded_webserver_api_secret() {
  return command(&usersettings::commands::get_embedded_webserver_api_secret, state("service"));
}
// The input arrives under the single label params, not under a label named after the setting. The
// secret and the JS settings are set the same way.
Start set_embedded_webserver_port() {
  return command(&usersettings::commands::set_embedded_webserver_port, arg("params"), state("service"));
}
Start set_embedded_webserver_api_secret() {
  return command(&usersettings::commands::set_embedded_webserver_api_secret, arg("params"), state("service"));
}
// Shares the params label with the web server setters but is bound to the store, in both
// directions.
Start get_js_settings() { return command(&usersettings::commands::get_js_settings, state("store")); }
Start set_js_settings() { return command(&usersettings::commands::set_js_settings, arg("params"), state("store")); }

}  // namespace rows

}  // namespace quenlo::features::usersettings
