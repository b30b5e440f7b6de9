// The IPC command table: every command of the web UI, one row each, in the
// fixed order in which calls are matched. A row names the body and the key
// of each of its parameters (see wrapper.hpp); a command whose feature is not
// built yet answers "command-not-built <name>".
//
// feature_mediaclipboard_handle_paste is the one synchronous command: it
// reads its handler on the main thread and answers null at once; its row
// takes that form together with the handler.
#include "commands/commands.hpp"
#include "commands/wrapper.hpp"
#include "corvane/commands/fs.hpp"
#include "corvane/config/models.hpp"
#include "features/about/commands.hpp"
#include "features/about/storage.hpp"
#include "features/analytics/commands.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/bootstrap/commands.hpp"
#include "features/deps/commands.hpp"
#include "features/deps/downloader.hpp"
#include "features/deps/provider.hpp"
#include "features/ext/management/commands.hpp"
#include "features/ext/management/debug_tools.hpp"
#include "features/ext/management/traces_export.hpp"
#include "features/ext/management/windows.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/ffmpegremote/commands.hpp"
#include "features/filepreview/commands.hpp"
#include "features/ffmpegremote/executor.hpp"
#include "features/frontend_events/commands.hpp"
#include "features/frontend_events/state.hpp"
#include "features/fsproxy/runtime_state.hpp"
#include "features/l10n/commands/commands.hpp"
#include "features/mediapresets/commands/reusable.hpp"
#include "features/mediapresets/commands/values.hpp"
#include "features/mediapresets/commands_options.hpp"
#include "features/mf/commands_file_presets.hpp"
#include "features/mf/commands_file_settings.hpp"
#include "features/mf/commands_handle_files.hpp"
#include "features/mf/commands_processing.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/remote_config_manifest/commands.hpp"
#include "features/settings/commands.hpp"
#include "features/sharedstate/shared_state.hpp"
#include "features/storagecache/storagecache.hpp"
#include "features/software_update/commands.hpp"
#include "features/usersettings/commands.hpp"
#include "features/usersettings/commands_side_effects.hpp"
#include "features/usersettings/global_shortcuts.hpp"
#include "features/usersettings/watch_directories/commands.hpp"
#include "features/webserver_settings/commands.hpp"
#include "features/webserver/commands.hpp"
#include "features/webserver/manager.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "features/watchdirectories/commands.hpp"
#include "shell/dialogs.hpp"

namespace quenlo::commands {

using namespace features;

// Each call builds a separate table, so callers that want to share one must pass the returned
// pointer around. The rows are const from then on: adding or changing a command means editing the
// list here. The names are views over string literals, which last for the whole program, so no row
// owns its text and a name built at run time would need storage that outlives the table. The same
// name must not be entered twice, because the search stops at the first match.
std::shared_ptr<const CommandTable> build_command_table() {
  // Descriptors after a body follow its parameter order, which need not put arguments first:
  // analytics_track_event lists app_handle() before arg("event"). Names match byte for byte, so
  // renaming a row breaks callers still using the old name, and prefixes vary, as in
  // corvane_fs_mkdir. A not_built() row still matches and counts as handled, while deleting it
  // would make invoke_handler return false. Bodies may come from a different namespace than their
  // neighbours: the getter for feature_usersettings_get_watch_directories_show_popover_enabled is
  // in watch_directories, its setter in commands. The braced list is copied into the vector, so a
  // row's start must be copyable.
  return std::make_shared<const CommandTable>(CommandTable{
      // features::about::commands
      {"feature_about_get_config", command(&about::commands::get_config, state("store"))},
      {"feature_about_get_licences_markdown", command(&about::commands::get_licences_markdown, state("store"))},
      {"feature_about_save_licences_markdown", command(&about::commands::save_licences_markdown, arg("markdown"), arg("fileName"), state("store"), state("dialogs"))},
      // features::l10n::commands
      {"feature_l10n_get_locale", command(&l10n::commands::get_locale, state("localiser"))},
      {"feature_l10n_get_state", command(&l10n::commands::get_state, state("localiser"))},
      {"feature_l10n_get_frontend_bootstrap", command(&l10n::commands::get_frontend_bootstrap, state("localiser"), app_handle())},
      {"feature_l10n_set_locale", command(&l10n::commands::set_locale, arg("locale"), state("localiser"), app_handle())},
      // features::sharedstate::commands
      {"feature_sharedstate_get_shared_state", command(&sharedstate::commands::get_shared_state, state("config"), state("manager"), state("fsproxy"))},
      // features::frontend_events::commands
      {"feature_frontend_events_get_pending_ack_required_events", command(&frontend_events::commands::get_pending_ack_required_events, state("state"))},
      {"feature_frontend_events_acknowledge_event", command(&frontend_events::commands::acknowledge_event, arg("id"), state("state"), app_handle())},
      // features::bootstrap::commands
      {"feature_bootstrap_initialise", command(&bootstrap::commands::initialise, state("bootstrapper"))},
      {"feature_bootstrap_open_terminal", command(&bootstrap::commands::open_terminal)},
      // features::deps::commands
      {"feature_deps_get_dependencies", command(&deps::commands::get_dependencies, state("provider"))},
      {"feature_deps_get_dependency_licences_markdown", command(&deps::commands::get_dependency_licences_markdown, arg("dependencyName"), state("provider"))},
      {"feature_deps_reinstall_dependencies", command(&deps::commands::reinstall_dependencies, arg("operationId"), arg("dependencyName"), state("downloader"))},
      // features::settings::commands
      {"feature_settings_show_settings_window", command(&settings::commands::show_settings_window, arg("page"), state("config"), app_handle())},
      {"feature_settings_remove_all_data_and_quit", command(&settings::commands::remove_all_data_and_quit_command, state("config"), state("downloader"), state("handler"), state("secure_storage"), app_handle())},
      // features::popover::commands
      {"feature_popover_hide_window", not_built()},
      // features::software_update::commands
      {"feature_software_update_get_state", command(&software_update::commands::get_state, app_handle())},
      {"feature_software_update_set_automatic_checks_enabled", command(&software_update::commands::set_automatic_checks_enabled, arg("enabled"))},
      {"feature_software_update_set_check_interval_seconds", command(&software_update::commands::set_check_interval_seconds, arg("seconds"))},
      {"feature_software_update_check_now", command(&software_update::commands::check_now)},
      {"feature_software_update_install_pending_update", command(&software_update::commands::install_pending_update)},
      // features::usersettings::commands
      {"feature_usersettings_reset_output_file_counter", command(&usersettings::commands::reset_output_file_counter, state("store"))},
      {"feature_usersettings_get_hardware_acceleration_enabled", command(&usersettings::commands::get_hardware_acceleration_enabled, state("store"))},
      {"feature_usersettings_set_hardware_acceleration_enabled", command(&usersettings::commands::set_hardware_acceleration_enabled, arg("enabled"), state("store"))},
      {"feature_usersettings_get_retry_larger_outputs_enabled", command(&usersettings::commands::get_retry_larger_outputs_enabled, state("store"))},
      {"feature_usersettings_set_retry_larger_outputs_enabled", command(&usersettings::commands::set_retry_larger_outputs_enabled, arg("enabled"), state("store"))},
      {"feature_usersettings_get_concurrent_jobs", command(&usersettings::commands::get_concurrent_jobs, arg("mediaType"), state("store"), state("manifest"))},
      {"feature_usersettings_set_concurrent_jobs", command(&usersettings::commands::set_concurrent_jobs, arg("mediaType"), arg("concurrentJobs"), state("store"))},
      {"feature_usersettings_get_jobs_debug_mode", command(&usersettings::commands::get_jobs_debug_mode, state("service"))},
      {"feature_usersettings_set_jobs_debug_mode", command(&usersettings::commands::set_jobs_debug_mode, arg("enabled"), state("service"))},
      {"feature_usersettings_get_analytics_enabled", command(&usersettings::commands::get_analytics_enabled, state("service"))},
      {"feature_usersettings_set_analytics_enabled", command(&usersettings::commands::set_analytics_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_launch_on_login_enabled", command(&usersettings::commands::get_launch_on_login_enabled, state("service"))},
      {"feature_usersettings_set_launch_on_login_enabled", command(&usersettings::commands::set_launch_on_login_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_prevent_app_sleep_enabled", command(&usersettings::commands::get_prevent_app_sleep_enabled, state("service"))},
      {"feature_usersettings_set_prevent_app_sleep_enabled", command(&usersettings::commands::set_prevent_app_sleep_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_notifications_suggestion_dismissed", command(&usersettings::commands::get_notifications_suggestion_dismissed, state("store"))},
      {"feature_usersettings_set_notifications_suggestion_dismissed", command(&usersettings::commands::set_notifications_suggestion_dismissed, arg("dismissed"), state("store"))},
      {"feature_usersettings_get_closed_banner_ids", command(&usersettings::commands::get_closed_banner_ids, state("store"))},
      {"feature_usersettings_set_banner_closed", command(&usersettings::commands::set_banner_closed, arg("id"), arg("closed"), state("store"))},
      {"feature_usersettings_get_clipboard_auto_compression_enabled", not_built()},
      {"feature_usersettings_get_clipboard_auto_compression_media_types", command(&usersettings::commands::get_clipboard_auto_compression_media_types, state("store"))},
      {"feature_usersettings_set_clipboard_auto_compression_media_types", command(&usersettings::commands::set_clipboard_auto_compression_media_types, arg("mediaTypes"), state("store"))},
      {"feature_usersettings_set_clipboard_auto_compression_enabled", not_built()},
      {"feature_usersettings_get_clipboard_auto_compression_show_popover_enabled", command(&usersettings::commands::get_clipboard_auto_compression_show_popover_enabled, state("service"))},
      {"feature_usersettings_set_clipboard_auto_compression_show_popover_enabled", command(&usersettings::commands::set_clipboard_auto_compression_show_popover_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_deeplink_compression_show_popover_enabled", command(&usersettings::commands::get_deeplink_compression_show_popover_enabled, state("service"))},
      {"feature_usersettings_set_deeplink_compression_show_popover_enabled", command(&usersettings::commands::set_deeplink_compression_show_popover_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_show_main_window_on_startup_enabled", command(&usersettings::commands::get_show_main_window_on_startup_enabled, state("store"))},
      {"feature_usersettings_set_show_main_window_on_startup_enabled", command(&usersettings::commands::set_show_main_window_on_startup_enabled, arg("enabled"), state("store"))},
      {"feature_usersettings_get_main_window_file_drop_behaviour", command(&usersettings::commands::get_main_window_file_drop_behaviour, state("store"))},
      {"feature_usersettings_set_main_window_file_drop_behaviour", command(&usersettings::commands::set_main_window_file_drop_behaviour, arg("behaviour"), state("store"))},
      {"feature_usersettings_get_main_window_always_on_top_enabled", command(&usersettings::commands::get_main_window_always_on_top_enabled, state("service"))},
      {"feature_usersettings_set_main_window_always_on_top_enabled", command(&usersettings::commands::set_main_window_always_on_top_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_show_main_window_shortcut", command(&usersettings::commands::get_show_main_window_shortcut, state("store"))},
      {"feature_usersettings_set_show_main_window_shortcut", command(&usersettings::commands::set_show_main_window_shortcut, arg("shortcut"), state("service"))},
      {"feature_usersettings_get_popover_auto_show_enabled", command(&usersettings::commands::get_popover_auto_show_enabled, state("service"))},
      {"feature_usersettings_set_popover_auto_show_enabled", not_built()},
      {"feature_usersettings_get_show_popover_shortcut", command(&usersettings::commands::get_show_popover_shortcut, state("store"))},
      {"feature_usersettings_set_show_popover_shortcut", command(&usersettings::commands::set_show_popover_shortcut, arg("shortcut"), state("service"))},
      {"feature_usersettings_get_require_option_to_show_dropzone", command(&usersettings::commands::get_require_option_to_show_dropzone, state("store"))},
      {"feature_usersettings_set_require_option_to_show_dropzone", command(&usersettings::commands::set_require_option_to_show_dropzone, arg("enabled"), state("store"))},
      {"feature_usersettings_get_enable_drop_directories", command(&usersettings::commands::get_enable_drop_directories, state("store"))},
      {"feature_usersettings_set_enable_drop_directories", command(&usersettings::commands::set_enable_drop_directories, arg("enabled"), state("store"))},
      {"feature_usersettings_get_drop_directories_depth", command(&usersettings::commands::get_drop_directories_depth, state("store"))},
      {"feature_usersettings_set_drop_directories_depth", command(&usersettings::commands::set_drop_directories_depth, arg("depth"), state("store"))},
      {"feature_usersettings_get_drop_directories_media_types", command(&usersettings::commands::get_drop_directories_media_types, state("store"))},
      {"feature_usersettings_set_drop_directories_media_types", command(&usersettings::commands::set_drop_directories_media_types, arg("mediaTypes"), state("store"))},
      {"feature_usersettings_get_enable_watch_directories", command(&usersettings::watch_directories::get_enable_watch_directories, state("service"))},
      {"feature_usersettings_set_enable_watch_directories", command(&usersettings::watch_directories::set_enable_watch_directories, arg("enabled"), state("service"))},
      {"feature_usersettings_get_watch_directories", command(&usersettings::watch_directories::get_watch_directories, state("service"))},
      {"feature_usersettings_set_watch_directories", command(&usersettings::watch_directories::set_watch_directories, arg("directories"), state("service"))},
      {"feature_usersettings_get_watch_directories_show_popover_enabled", command(&usersettings::watch_directories::get_watch_directories_show_popover_enabled, state("service"))},
      {"feature_usersettings_set_watch_directories_show_popover_enabled", command(&usersettings::commands::set_watch_directories_show_popover_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_toggle_main_window_always_on_top_shortcut", command(&usersettings::commands::get_toggle_main_window_always_on_top_shortcut, state("store"))},
      {"feature_usersettings_set_toggle_main_window_always_on_top_shortcut", command(&usersettings::commands::set_toggle_main_window_always_on_top_shortcut, arg("shortcut"), state("service"))},
      {"feature_usersettings_get_enable_popover_auto_hide", command(&usersettings::commands::get_enable_popover_auto_hide, state("store"))},
      {"feature_usersettings_set_enable_popover_auto_hide", command(&usersettings::commands::set_enable_popover_auto_hide, arg("enabled"), state("store"))},
      {"feature_usersettings_get_popover_auto_hide_timeout_ms", command(&usersettings::commands::get_popover_auto_hide_timeout_ms, state("store"))},
      {"feature_usersettings_set_popover_auto_hide_timeout_ms", command(&usersettings::commands::set_popover_auto_hide_timeout_ms, arg("timeoutMs"), state("store"))},
      {"feature_usersettings_get_embedded_webserver_http_api_enabled", command(&usersettings::commands::get_embedded_webserver_http_api_enabled, state("service"))},
      {"feature_usersettings_set_embedded_webserver_http_api_enabled", command(&usersettings::commands::set_embedded_webserver_http_api_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_embedded_webserver_mcp_enabled", command(&usersettings::commands::get_embedded_webserver_mcp_enabled, state("service"))},
      {"feature_usersettings_set_embedded_webserver_mcp_enabled", command(&usersettings::commands::set_embedded_webserver_mcp_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_embedded_webserver_http_api_show_popover_enabled", command(&usersettings::commands::get_embedded_webserver_http_api_show_popover_enabled, state("service"))},
      {"feature_usersettings_set_embedded_webserver_http_api_show_popover_enabled", command(&usersettings::commands::set_embedded_webserver_http_api_show_popover_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_embedded_webserver_mcp_show_popover_enabled", command(&usersettings::commands::get_embedded_webserver_mcp_show_popover_enabled, state("service"))},
      {"feature_usersettings_set_embedded_webserver_mcp_show_popover_enabled", command(&usersettings::commands::set_embedded_webserver_mcp_show_popover_enabled, arg("enabled"), state("service"))},
      {"feature_usersettings_get_embedded_webserver_port", command(&usersettings::commands::get_embedded_webserver_port, state("service"))},
      {"feature_usersettings_get_embedded_webserver_api_secret", command(&usersettings::commands::get_embedded_webserver_api_secret, state("service"))},
      {"feature_usersettings_set_embedded_webserver_port", command(&usersettings::commands::set_embedded_webserver_port, arg("params"), state("service"))},
      {"feature_usersettings_set_embedded_webserver_api_secret", command(&usersettings::commands::set_embedded_webserver_api_secret, arg("params"), state("service"))},
      {"feature_usersettings_get_js_settings", command(&usersettings::commands::get_js_settings, state("store"))},
      {"feature_usersettings_set_js_settings", command(&usersettings::commands::set_js_settings, arg("params"), state("store"))},
      // features::mediaclipboard::commands
      {"feature_mediaclipboard_get_enabled", not_built()},
      {"feature_mediaclipboard_set_enabled", not_built()},
      {"feature_mediaclipboard_get_clipboard_source_output_files_to_clipboard_on_complete_enabled", not_built()},
      {"feature_mediaclipboard_set_clipboard_source_output_files_to_clipboard_on_complete_enabled", not_built()},
      {"feature_mediaclipboard_handle_paste", not_built()},
      // features::medianotifications::commands
      {"feature_medianotifications_get_mode", not_built()},
      {"feature_medianotifications_set_mode", not_built()},
      // features::mediapresets::commands
      {"feature_mediapresets_get_media_presets", command(&mediapresets::commands::get_media_presets, arg("id"), arg("mediaType"), state("store"))},
      {"feature_mediapresets_set_media_presets", command(&mediapresets::commands::set_media_presets, arg("id"), arg("mediaType"), arg("presets"), state("store"), state("analyticsCase"))},
      {"feature_mediapresets_get_output_directory", command(&mediapresets::commands::get_output_directory, arg("id"), state("store"))},
      {"feature_mediapresets_set_output_directory", command(&mediapresets::commands::set_output_directory, arg("id"), arg("params"), state("store"), state("analyticsCase"))},
      {"feature_mediapresets_get_output_filename", command(&mediapresets::commands::get_output_filename, arg("id"), state("store"))},
      {"feature_mediapresets_set_output_filename", command(&mediapresets::commands::set_output_filename, arg("id"), arg("params"), state("store"), state("analyticsCase"))},
      {"feature_mediapresets_get_input_file_behaviour", command(&mediapresets::commands::get_input_file_behaviour, arg("id"), state("store"))},
      {"feature_mediapresets_set_input_file_behaviour", command(&mediapresets::commands::set_input_file_behaviour, arg("id"), arg("params"), state("store"), state("analyticsCase"))},
      {"feature_mediapresets_get_enable_copy_fs_metadata", command(&mediapresets::commands::get_enable_copy_fs_metadata, arg("id"), state("store"))},
      {"feature_mediapresets_set_enable_copy_fs_metadata", command(&mediapresets::commands::set_enable_copy_fs_metadata, arg("id"), arg("enabled"), state("store"), state("analyticsCase"))},
      {"feature_mediapresets_get_reusable_media_presets_state", command(&mediapresets::commands::get_reusable_media_presets_state, state("store"), state("localiser"))},
      {"feature_mediapresets_get_popover_reusable_media_presets_id", command(&mediapresets::commands::get_popover_reusable_media_presets_id, state("store"))},
      {"feature_mediapresets_set_popover_reusable_media_presets_id", command(&mediapresets::commands::set_popover_reusable_media_presets_id, arg("id"), state("store"), state("analyticsCase"))},
      {"feature_mediapresets_create_reusable_media_presets", command(&mediapresets::commands::create_reusable_media_presets, state("store"), state("localiser"), state("analyticsCase"), app_handle())},
      {"feature_mediapresets_duplicate_reusable_media_presets", command(&mediapresets::commands::duplicate_reusable_media_presets, arg("id"), state("store"), state("localiser"), state("analyticsCase"), app_handle())},
      {"feature_mediapresets_rename_reusable_media_presets", command(&mediapresets::commands::rename_reusable_media_presets, arg("id"), arg("displayName"), state("store"), state("localiser"), state("analyticsCase"), app_handle())},
      {"feature_mediapresets_delete_reusable_media_presets", command(&mediapresets::commands::delete_reusable_media_presets, arg("id"), state("store"), state("localiser"), state("analyticsCase"), app_handle())},
      {"feature_mediapresets_reset_reusable_media_presets", command(&mediapresets::commands::reset_reusable_media_presets, arg("id"), state("store"), state("localiser"), state("analyticsCase"), app_handle())},
      {"feature_mediapresets_reorder_reusable_media_presets", command(&mediapresets::commands::reorder_reusable_media_presets, arg("orderedIds"), state("store"), state("localiser"), state("analyticsCase"), app_handle())},
      {"feature_mediapresets_select_reusable_media_presets", command(&mediapresets::commands::select_reusable_media_presets, arg("id"), state("store"), state("localiser"), state("analyticsCase"), app_handle())},
      {"feature_mediapresets_get_media_presets_options", command(&mediapresets::commands_options::get_media_presets_options, state("storage"))},
      {"feature_mediapresets_get_output_file_name_preview", command(&mediapresets::commands::get_output_file_name_preview, arg("pattern"), state("provider"))},
      // features::remote_config_manifest::commands
      {"feature_remote_config_manifest_get_result_size_explanation_banner_config", command(&remote_config_manifest::commands::get_result_size_explanation_banner_config, state("storage"))},
      // features::watchdirectories::commands
      {"feature_watchdirectories_get_media_presets", command(&watchdirectories::commands::get_media_presets, arg("directory"), arg("mediaType"), state("store"))},
      {"feature_watchdirectories_set_media_presets", command(&watchdirectories::commands::set_media_presets, arg("directory"), arg("mediaType"), arg("presets"), state("store"))},
      {"feature_watchdirectories_get_output_directory", command(&watchdirectories::commands::get_output_directory, arg("directory"), state("store"))},
      {"feature_watchdirectories_set_output_directory", command(&watchdirectories::commands::set_output_directory, arg("directory"), arg("params"), state("store"))},
      {"feature_watchdirectories_get_output_filename", command(&watchdirectories::commands::get_output_filename, arg("directory"), state("store"))},
      {"feature_watchdirectories_set_output_filename", command(&watchdirectories::commands::set_output_filename, arg("directory"), arg("params"), state("store"))},
      {"feature_watchdirectories_get_input_file_behaviour", command(&watchdirectories::commands::get_input_file_behaviour, arg("directory"), state("store"))},
      {"feature_watchdirectories_set_input_file_behaviour", command(&watchdirectories::commands::set_input_file_behaviour, arg("directory"), arg("params"), state("store"))},
      {"feature_watchdirectories_get_enable_copy_fs_metadata", command(&watchdirectories::commands::get_enable_copy_fs_metadata, arg("directory"), state("store"))},
      {"feature_watchdirectories_set_enable_copy_fs_metadata", command(&watchdirectories::commands::set_enable_copy_fs_metadata, arg("directory"), arg("enabled"), state("store"))},
      {"feature_watchdirectories_has_directory_settings", command(&watchdirectories::commands::has_directory_settings, arg("directory"), state("store"))},
      {"feature_watchdirectories_reset_directory_settings", command(&watchdirectories::commands::reset_directory_settings, arg("directory"), state("store"))},
      // features::ext::commands
      {"feature_ext_get_jobs_history", command(&ext::management::debug_tools::get_jobs_history, arg("offset"), arg("limit"), arg("extensionName"), state("database"))},
      {"feature_ext_get_jobs_history_extension_names", command(&ext::management::debug_tools::get_jobs_history_extension_names, state("database"))},
      {"feature_ext_get_debug_traces", command(&ext::management::debug_tools::get_debug_traces, arg("jobId"), arg("type"), arg("level"), arg("afterTimestamp"), arg("afterId"), state("database"))},
      {"feature_ext_get_debug_traces_job_ids", command(&ext::management::debug_tools::get_debug_traces_job_ids, state("database"))},
      {"feature_ext_export_debug_traces", command(&ext::commands::export_debug_traces, arg("scope"), arg("jobId"), window_label(), state("database"), state("dialogs"), app_handle())},
      {"feature_ext_get_repl_extension_job_ids", command(&ext::management::debug_tools::get_repl_extension_job_ids, state("engine"))},
      {"feature_ext_get_extensions_list", command(&ext::management::commands::get_extensions_list, state("storage"), state("dependenciesProvider"), state("publishersStorage"), state("userSettings"), state("config"), app_handle())},
      {"feature_ext_get_extension_variables_list", command(&ext::management::commands::get_extension_variables_list, state("storage"), state("variablesStorage"), app_handle())},
      {"feature_ext_get_memory_usage", command(&ext::management::debug_tools::get_memory_usage, state("engine"), app_handle())},
      {"feature_ext_healthcheck_extension_executables", command(&ext::management::commands::healthcheck_extension_executables, arg("extensionName"), arg("executableId"), state("storage"), app_handle())},
      {"feature_ext_healthcheck_all_extensions_executables", command(&ext::management::commands::healthcheck_all_extensions_executables, state("storage"), app_handle())},
      {"feature_ext_apply_memory_settings", command(&ext::management::debug_tools::apply_memory_settings_command, arg("params"), state("engine"), app_handle())},
      {"feature_ext_show_debug_traces_window", command(&ext::management::windows::show_debug_traces_window_command, arg("jobId"), app_handle())},
      {"feature_ext_show_jobs_history_window", command(&ext::management::windows::show_jobs_history_window, arg("extensionName"), app_handle())},
      {"feature_ext_import_extension", command(&ext::management::commands::import_extension, arg("source"), arg("bypass"), state("storage"), state("publishersStorage"), state("userSettings"), state("config"), app_handle())},
      {"feature_ext_delete_extension", command(&ext::management::commands::delete_extension, arg("extensionName"), state("storage"), state("database"), app_handle())},
      {"feature_ext_set_preferred_extension", command(&ext::management::commands::set_preferred_extension, arg("extensionName"), state("storage"), state("userSettings"), app_handle())},
      {"feature_ext_upsert_extension_variable_value", command(&ext::management::commands::upsert_extension_variable_value, arg("extensionName"), arg("variableName"), arg("value"), state("storage"), state("variablesStorage"), app_handle())},
      {"feature_ext_js_repl_execute_command", command(&ext::management::debug_tools::js_repl_execute_command, arg("jobId"), arg("command"), state("engine"))},
      // features::mf::commands
      {"feature_mf_force_request_media_files_state", command(&mf::commands::force_request_media_files_state, state("handler"))},
      {"feature_mf_handle_files", command(&mf::commands::handle_files, arg("files"), arg("source"), arg("newFilesMode"), state("handler"))},
      {"feature_mf_trigger_processing", command(&mf::commands::trigger_processing, state("handler"), state("config"), window_label())},
      {"feature_mf_cancel_single_file", command(&mf::commands::cancel_single_file, arg("id"), arg("force"), state("handler"))},
      {"feature_mf_cancel_all_files", command(&mf::commands::cancel_all_files, arg("force"), state("handler"))},
      {"feature_mf_set_media_presets_override", command(&mf::commands::set_media_presets_override, arg("fileId"), arg("filePresets"), state("handler"))},
      {"feature_mf_get_file_media_presets", command(&mf::commands::get_file_media_presets, arg("fileId"), arg("mediaType"), state("handler"))},
      {"feature_mf_set_file_media_presets", command(&mf::commands::set_file_media_presets, arg("fileId"), arg("mediaType"), arg("mediaPresets"), state("handler"))},
      {"feature_mf_get_file_output_directory", command(&mf::commands::get_file_output_directory, arg("fileId"), state("handler"))},
      {"feature_mf_set_file_output_directory", command(&mf::commands::set_file_output_directory, arg("fileId"), arg("params"), state("handler"))},
      {"feature_mf_get_file_output_filename", command(&mf::commands::get_file_output_filename, arg("fileId"), state("handler"))},
      {"feature_mf_set_file_output_filename", command(&mf::commands::set_file_output_filename, arg("fileId"), arg("params"), state("handler"))},
      {"feature_mf_get_file_input_file_behaviour", command(&mf::commands::get_file_input_file_behaviour, arg("fileId"), state("handler"))},
      {"feature_mf_set_file_input_file_behaviour", command(&mf::commands::set_file_input_file_behaviour, arg("fileId"), arg("params"), state("handler"))},
      {"feature_mf_get_file_enable_copy_fs_metadata", command(&mf::commands::get_file_enable_copy_fs_metadata, arg("fileId"), state("handler"))},
      {"feature_mf_set_file_enable_copy_fs_metadata", command(&mf::commands::set_file_enable_copy_fs_metadata, arg("fileId"), arg("enabled"), state("handler"))},
      {"feature_mf_has_file_processing_settings_override", command(&mf::commands::has_file_processing_settings_override, arg("fileId"), state("handler"))},
      {"feature_mf_reset_file_processing_settings", command(&mf::commands::reset_file_processing_settings, arg("fileId"), state("handler"))},
      // features::filepreview::commands
      {"feature_filepreview_show_window", command(&filepreview::commands::show_window, arg("fileId"), arg("trim"), app_handle())},
      // features::ffmpegremote::commands
      {"feature_ffmpegremote_start", command(&ffmpegremote::commands::start, arg("taskId"), arg("ffmpegArgs"), state("executor"))},
      {"feature_ffmpegremote_kill", command(&ffmpegremote::commands::kill, state("executor"))},
      {"feature_ffmpegremote_get_video_duration", command(&ffmpegremote::commands::get_video_duration, arg("videoPath"), state("executor"))},
      {"feature_ffmpegremote_get_gif_frames_metadata", command(&ffmpegremote::commands::get_gif_frames_metadata, arg("gifPath"), state("executor"))},
      // features::appearance::commands
      {"feature_appearance_update_window_tint_color", not_built()},
      {"feature_appearance_update_windows_caption_overlay_region", not_built()},
      // features::dockicon::commands
      {"feature_dockicon_get_show_dock_icon", not_built()},
      {"feature_dockicon_set_show_dock_icon", not_built()},
      // features::storagecache::commands
      {"feature_storagecache_get_total_size_bytes", command(&storagecache::commands::get_total_size_bytes)},
      {"feature_storagecache_clean", command(&storagecache::commands::clean, state("handler"))},
      // features::clipboard::commands
      {"feature_clipboard_write_text", not_built()},
      // features::dialog::commands
      {"feature_dialog_pick_files_or_folders", not_built()},
      {"feature_dialog_open", not_built()},
      // features::dragndrop::commands
      {"feature_dragndrop_sync_current_change_count", not_built()},
      // features::analytics::commands
      {"analytics_record_startup_checkpoint", command(&analytics::commands::record_startup_checkpoint, arg("checkpoint"))},
      {"analytics_report_startup", command(&analytics::commands::report_startup, app_handle())},
      {"analytics_track_event", command(&analytics::commands::track_event, app_handle(), arg("event"))},
      // features::webserver::commands
      {"feature_webserver_generate_random_port", command(&webserver::commands::generate_random_port)},
      {"feature_webserver_generate_random_secret", command(&webserver::commands::generate_random_secret)},
      // corvane::commands
      {"corvane_fs_mkdir", command(&corvane::commands::fs_mkdir, arg("path"), arg("recursive"), app_handle())},
      {"corvane_fs_remove", command(&corvane::commands::fs_remove, arg("path"), arg("recursive"), app_handle())},
      {"corvane_fs_read_dir", command(&corvane::commands::fs_read_dir, arg("path"), app_handle())},
  });
}

}  // namespace quenlo::commands
