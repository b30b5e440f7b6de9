// The command table: its names and order, and how calls find their entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/answers.hpp"
#include "commands/commands.hpp"
#include "commands/wrapper/wrapper.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/command.hpp"

namespace quenlo::commands {
namespace {

using nlohmann::json;
using test::Answers;

// Every command the web UI may call, in the order calls are matched.
constexpr std::string_view kExpected[] = {
    // features::about::commands
    "feature_about_get_config",
    "feature_about_get_licences_markdown",
    "feature_about_save_licences_markdown",
    // features::l10n::commands
    "feature_l10n_get_locale",
    "feature_l10n_get_state",
    "feature_l10n_get_frontend_bootstrap",
    "feature_l10n_set_locale",
    // features::sharedstate::commands
    "feature_sharedstate_get_shared_state",
    // features::frontend_events::commands
    "feature_frontend_events_get_pending_ack_required_events",
    "feature_frontend_events_acknowledge_event",
    // features::bootstrap::commands
    "feature_bootstrap_initialise",
    "feature_bootstrap_open_terminal",
    // features::deps::commands
    "feature_deps_get_dependencies",
    "feature_deps_get_dependency_licences_markdown",
    "feature_deps_reinstall_dependencies",
    // features::settings::commands
    "feature_settings_show_settings_window",
    "feature_settings_remove_all_data_and_quit",
    // features::popover::commands
    "feature_popover_hide_window",
    // features::software_update::commands
    "feature_software_update_get_state",
    "feature_software_update_set_automatic_checks_enabled",
    "feature_software_update_set_check_interval_seconds",
    "feature_software_update_check_now",
    "feature_software_update_install_pending_update",
    // features::usersettings::commands
    "feature_usersettings_reset_output_file_counter",
    "feature_usersettings_get_hardware_acceleration_enabled",
    "feature_usersettings_set_hardware_acceleration_enabled",
    "feature_usersettings_get_retry_larger_outputs_enabled",
    "feature_usersettings_set_retry_larger_outputs_enabled",
    "feature_usersettings_get_concurrent_jobs",
    "feature_usersettings_set_concurrent_jobs",
    "feature_usersettings_get_jobs_debug_mode",
    "feature_usersettings_set_jobs_debug_mode",
    "feature_usersettings_get_analytics_enabled",
    "feature_usersettings_set_analytics_enabled",
    "feature_usersettings_get_launch_on_login_enabled",
    "feature_usersettings_set_launch_on_login_enabled",
    "feature_usersettings_get_prevent_app_sleep_enabled",
    "feature_usersettings_set_prevent_app_sleep_enabled",
    "feature_usersettings_get_notifications_suggestion_dismissed",
    "feature_usersettings_set_notifications_suggestion_dismissed",
    "feature_usersettings_get_closed_banner_ids",
    "feature_usersettings_set_banner_closed",
    "feature_usersettings_get_clipboard_auto_compression_enabled",
    "feature_usersettings_get_clipboard_auto_compression_media_types",
    "feature_usersettings_set_clipboard_auto_compression_media_types",
    "feature_usersettings_set_clipboard_auto_compression_enabled",
    "feature_usersettings_get_clipboard_auto_compression_show_popover_enabled",
    "feature_usersettings_set_clipboard_auto_compression_show_popover_enabled",
    "feature_usersettings_get_deeplink_compression_show_popover_enabled",
    "feature_usersettings_set_deeplink_compression_show_popover_enabled",
    "feature_usersettings_get_show_main_window_on_startup_enabled",
    "feature_usersettings_set_show_main_window_on_startup_enabled",
    "feature_usersettings_get_main_window_file_drop_behaviour",
    "feature_usersettings_set_main_window_file_drop_behaviour",
    "feature_usersettings_get_main_window_always_on_top_enabled",
    "feature_usersettings_set_main_window_always_on_top_enabled",
    "feature_usersettings_get_show_main_window_shortcut",
    "feature_usersettings_set_show_main_window_shortcut",
    "feature_usersettings_get_popover_auto_show_enabled",
    "feature_usersettings_set_popover_auto_show_enabled",
    "feature_usersettings_get_show_popover_shortcut",
    "feature_usersettings_set_show_popover_shortcut",
    "feature_usersettings_get_require_option_to_show_dropzone",
    "feature_usersettings_set_require_option_to_show_dropzone",
    "feature_usersettings_get_enable_drop_directories",
    "feature_usersettings_set_enable_drop_directories",
    "feature_usersettings_get_drop_directories_depth",
    "feature_usersettings_set_drop_directories_depth",
    "feature_usersettings_get_drop_directories_media_types",
    "feature_usersettings_set_drop_directories_media_types",
    "feature_usersettings_get_enable_watch_directories",
    "feature_usersettings_set_enable_watch_directories",
    "feature_usersettings_get_watch_directories",
    "feature_usersettings_set_watch_directories",
    "feature_usersettings_get_watch_directories_show_popover_enabled",
    "feature_usersettings_set_watch_directories_show_popover_enabled",
    "feature_usersettings_get_toggle_main_window_always_on_top_shortcut",
    "feature_usersettings_set_toggle_main_window_always_on_top_shortcut",
    "feature_usersettings_get_enable_popover_auto_hide",
    "feature_usersettings_set_enable_popover_auto_hide",
    "feature_usersettings_get_popover_auto_hide_timeout_ms",
    "feature_usersettings_set_popover_auto_hide_timeout_ms",
    "feature_usersettings_get_embedded_webserver_http_api_enabled",
    "feature_usersettings_set_embedded_webserver_http_api_enabled",
    "feature_usersettings_get_embedded_webserver_mcp_enabled",
    "feature_usersettings_set_embedded_webserver_mcp_enabled",
    "feature_usersettings_get_embedded_webserver_http_api_show_popover_enabled",
    "feature_usersettings_set_embedded_webserver_http_api_show_popover_enabled",
    "feature_usersettings_get_embedded_webserver_mcp_show_popover_enabled",
    "feature_usersettings_set_embedded_webserver_mcp_show_popover_enabled",
    "feature_usersettings_get_embedded_webserver_port",
    "feature_usersettings_get_embedded_webserver_api_secret",
    "feature_usersettings_set_embedded_webserver_port",
    "feature_usersettings_set_embedded_webserver_api_secret",
    "feature_usersettings_get_js_settings",
    "feature_usersettings_set_js_settings",
    // features::mediaclipboard::commands
    "feature_mediaclipboard_get_enabled",
    "feature_mediaclipboard_set_enabled",
    "feature_mediaclipboard_get_clipboard_source_output_files_to_clipboard_on_complete_enabled",
    "feature_mediaclipboard_set_clipboard_source_output_files_to_clipboard_on_complete_enabled",
    "feature_mediaclipboard_handle_paste",
    // features::medianotifications::commands
    "feature_medianotifications_get_mode",
    "feature_medianotifications_set_mode",
    // features::mediapresets::commands
    "feature_mediapresets_get_media_presets",
    "feature_mediapresets_set_media_presets",
    "feature_mediapresets_get_output_directory",
    "feature_mediapresets_set_output_directory",
    "feature_mediapresets_get_output_filename",
    "feature_mediapresets_set_output_filename",
    "feature_mediapresets_get_input_file_behaviour",
    "feature_mediapresets_set_input_file_behaviour",
    "feature_mediapresets_get_enable_copy_fs_metadata",
    "feature_mediapresets_set_enable_copy_fs_metadata",
    "feature_mediapresets_get_reusable_media_presets_state",
    "feature_mediapresets_get_popover_reusable_media_presets_id",
    "feature_mediapresets_set_popover_reusable_media_presets_id",
    "feature_mediapresets_create_reusable_media_presets",
    "feature_mediapresets_duplicate_reusable_media_presets",
    "feature_mediapresets_rename_reusable_media_presets",
    "feature_mediapresets_delete_reusable_media_presets",
    "feature_mediapresets_reset_reusable_media_presets",
    "feature_mediapresets_reorder_reusable_media_presets",
    "feature_mediapresets_select_reusable_media_presets",
    "feature_mediapresets_get_media_presets_options",
    "feature_mediapresets_get_output_file_name_preview",
    // features::remote_config_manifest::commands
    "feature_remote_config_manifest_get_result_size_explanation_banner_config",
    // features::watchdirectories::commands
    "feature_watchdirectories_get_media_presets",
    "feature_watchdirectories_set_media_presets",
    "feature_watchdirectories_get_output_directory",
    "feature_watchdirectories_set_output_directory",
    "feature_watchdirectories_get_output_filename",
    "feature_watchdirectories_set_output_filename",
    "feature_watchdirectories_get_input_file_behaviour",
    "feature_watchdirectories_set_input_file_behaviour",
    "feature_watchdirectories_get_enable_copy_fs_metadata",
    "feature_watchdirectories_set_enable_copy_fs_metadata",
    "feature_watchdirectories_has_directory_settings",
    "feature_watchdirectories_reset_directory_settings",
    // features::ext::commands
    "feature_ext_get_jobs_history",
    "feature_ext_get_jobs_history_extension_names",
    "feature_ext_get_debug_traces",
    "feature_ext_get_debug_traces_job_ids",
    "feature_ext_export_debug_traces",
    "feature_ext_get_repl_extension_job_ids",
    "feature_ext_get_extensions_list",
    "feature_ext_get_extension_variables_list",
    "feature_ext_get_memory_usage",
    "feature_ext_healthcheck_extension_executables",
    "feature_ext_healthcheck_all_extensions_executables",
    "feature_ext_apply_memory_settings",
    "feature_ext_show_debug_traces_window",
    "feature_ext_show_jobs_history_window",
    "feature_ext_import_extension",
    "feature_ext_delete_extension",
    "feature_ext_set_preferred_extension",
    "feature_ext_upsert_extension_variable_value",
    "feature_ext_js_repl_execute_command",
    // features::mf::commands
    "feature_mf_force_request_media_files_state",
    "feature_mf_handle_files",
    "feature_mf_trigger_processing",
    "feature_mf_cancel_single_file",
    "feature_mf_cancel_all_files",
    "feature_mf_set_media_presets_override",
    "feature_mf_get_file_media_presets",
    "feature_mf_set_file_media_presets",
    "feature_mf_get_file_output_directory",
    "feature_mf_set_file_output_directory",
    "feature_mf_get_file_output_filename",
    "feature_mf_set_file_output_filename",
    "feature_mf_get_file_input_file_behaviour",
    "feature_mf_set_file_input_file_behaviour",
    "feature_mf_get_file_enable_copy_fs_metadata",
    "feature_mf_set_file_enable_copy_fs_metadata",
    "feature_mf_has_file_processing_settings_override",
    "feature_mf_reset_file_processing_settings",
    // features::filepreview::commands
    "feature_filepreview_show_window",
    // features::ffmpegremote::commands
    "feature_ffmpegremote_start",
    "feature_ffmpegremote_kill",
    "feature_ffmpegremote_get_video_duration",
    "feature_ffmpegremote_get_gif_frames_metadata",
    // features::appearance::commands
    "feature_appearance_update_window_tint_color",
    "feature_appearance_update_windows_caption_overlay_region",
    // features::dockicon::commands
    "feature_dockicon_get_show_dock_icon",
    "feature_dockicon_set_show_dock_icon",
    // features::storagecache::commands
    "feature_storagecache_get_total_size_bytes",
    "feature_storagecache_clean",
    // features::clipboard::commands
    "feature_clipboard_write_text",
    // features::dialog::commands
    "feature_dialog_pick_files_or_folders",
    "feature_dialog_open",
    // features::dragndrop::commands
    "feature_dragndrop_sync_current_change_count",
    // features::analytics::commands
    "analytics_record_startup_checkpoint",
    "analytics_report_startup",
    "analytics_track_event",
    // features::webserver::commands
    "feature_webserver_generate_random_port",
    "feature_webserver_generate_random_secret",
    // corvane::commands
    "corvane_fs_mkdir",
    "corvane_fs_remove",
    "corvane_fs_read_dir",
};

// googletest builds a new fixture for each test, so state put into the app by one test does not
// reach the next. Member order matters: app is constructed from rt and therefore has to come after
// it, and destruction runs the other way round, so the table and the app are gone before the
// runtime is.
class TableTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  // With ipc set to false the tests do not go through a window's channel: they build the Invoke
  // themselves and hand it to the dispatch functions.
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  // The table comes from the same builder the tests are about, not from a copy made here. It is
  // held as const, so a test can walk it and start entries but not add, drop or reorder rows.
  std::shared_ptr<const CommandTable> table = build_command_table();

  // The current runtime is a process-wide setting that points into this fixture, so it has to be
  // set before a test starts a command.
  void SetUp() override { runtime::Runtime::set_current(&rt); }
  // TearDown runs before the members are destroyed, so the pointer is cleared while rt still
  // exists. Without this the setting would go on pointing at a dead runtime until the next fixture
  // replaced it.
  void TearDown() override { runtime::Runtime::set_current(nullptr); }

  // Builds the call without starting it; the test decides whether one entry or the whole table
  // gets it. The default arguments are an empty object because a default json value would be null.
  // The reply made by answers.route() holds a bare pointer to answers, so that object has to
  // outlive any answer to the call.
  shell::Invoke call(std::string name, Answers& answers, json args = json::object()) {
    return shell::Invoke{std::move(name), shell::InvokeBody::from_json(std::move(args)), "main", answers.route()};
  }
};

// Comparing the vectors checks names, order and length at once, so a row added in the wrong place
// fails as surely as a missing one. A new command needs its line in kExpected at the matching
// position, and the number 198, written out here and in the next test, has to go up with it.
TEST_F(TableTest, HoldsEveryCommandOnceInItsOrder) {
  // Checks the expected list itself first. If a line were dropped from both the list and the
  // table, the comparison below would still pass, but this count would not.
  ASSERT_EQ(std::size(kExpected), 198u);
  std::vector<std::string_view> names;
  for (const auto& entry : *table) names.push_back(entry.name);
  EXPECT_EQ(names, std::vector<std::string_view>(std::begin(kExpected), std::end(kExpected)));
  // A set keeps one copy of equal names, so a smaller size means a duplicate. The vector
  // comparison cannot show that when the same name is repeated in both lists.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 198u);
  // A row can have the right name and still hold nothing to run, so each start function is checked
  // for being set, with the row's name printed on failure.
  for (const auto& entry : *table) EXPECT_TRUE(entry.start) << entry.name;
}

TEST_F(TableTest, EachEntryTakesExactlyItsOwnName) {
  // One collector is shared by the refused calls of all rows. It lives outside the loop, so a
  // wrong answer that arrives late is still counted and still has a live object to land in.
  Answers declined;
  std::size_t answered = 0;
  for (const auto& entry : *table) {
    SCOPED_TRACE(std::string(entry.name));
    std::string upper(entry.name);
    // Only the first letter changes: 'f' minus 'a' plus 'A' is 'F', so "feature_about_get_config"
    // becomes "Feature_about_get_config". The arithmetic relies on a name that is not empty and
    // starts with a lower-case ASCII letter, as the names in kExpected do.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // Dropping the last character gives a true prefix of the name. Together with the trailing
    // space below it catches a comparison that stops at the shorter of the two strings, in either
    // direction.
    const std::string shorter(entry.name.substr(0, entry.name.size() - 1));
    // Each variant goes to this one entry and not to the whole table, so the result says something
    // about this entry's own comparison even if another row should match.
    for (const std::string& other : {std::string(entry.name) + " ", upper, shorter, std::string()})
      EXPECT_FALSE(command_dispatch_entry(entry, app, call(other, declined)));

    // Its own name is taken and answered. Empty arguments: the commands
    // that are built reject them or only read, so nothing changes.
    Answers own;
    // The dispatch returning true says only that the entry took the call. The answer may come
    // later from the runtime, so it is waited for separately. That wait also keeps own alive until
    // the reply has used it.
    EXPECT_TRUE(command_dispatch_entry(entry, app, call(std::string(entry.name), own)));
    ASSERT_TRUE(own.wait());
    // Reached only when the entry has both taken and answered its call, since the assertion above
    // leaves the test otherwise.
    ++answered;
  }
  // Guards against a loop that passes because it had few rows or none to visit.
  EXPECT_EQ(answered, 198u);
  // Read after the loop, which gives a late answer to an early refused call the time of the
  // remaining rows to show up.
  EXPECT_EQ(declined.count(), 0u);
}

// Here the whole table is searched, where the test before asked single entries. A name that fits
// no row makes invoke_handler return false and leaves the reply unused, so the caller learns of
// the unknown command from the return value alone.
TEST_F(TableTest, UnknownNamesAreDeclinedUnanswered) {
  Answers answers;
  // The last name is the real one, 23 characters long, plus a NUL as the 24th. The length has to
  // be given: built from the bare literal, the string would stop at the NUL and be the valid name.
  // "feature_mf_handle" is the beginning of a real name and must not match it either.
  for (const std::string& name : std::vector<std::string>{"feature_mf_handle_files ", "Feature_mf_handle_files", "", "feature_mf_handle",
                           "feature_mf_handle_files\n", std::string("feature_mf_handle_files\0", 24)})
    EXPECT_FALSE(invoke_handler(*table, app, call(name, answers))) << name;
  EXPECT_EQ(answers.count(), 0u);
}

// A row without a body differs from an unknown name: the call is taken and gets an answer, but a
// failed one that carries the command's name.
TEST_F(TableTest, CommandsWithoutABodyAnswerNotBuilt) {
  // Every row of the table has its body now; a row added before its feature
  // answers this way.
  const CommandTable later{{"feature_later_thing", not_built()}};
  Answers answers;
  // The arguments are there to show that they make no difference: the answer is the same fixed
  // text, with no complaint about a key.
  ASSERT_TRUE(invoke_handler(later, app, call("feature_later_thing", answers, {{"files", json::array()}})));
  auto answer = answers.wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, json("command-not-built feature_later_thing"));
}

// The script counts the rows as the table answers them.
TEST_F(TableTest, CountScriptAgreesWithTheTable) {
  // Inside this test the counter hides the function not_built(), so a call to that function would
  // not compile here.
  std::size_t not_built = 0;
  for (const auto& entry : *table) {
    // A new collector for each row makes wait() return this row's answer, since it asks for the
    // first one by default.
    Answers answers;
    ASSERT_TRUE(command_dispatch_entry(entry, app, call(std::string(entry.name), answers)));
    auto answer = answers.wait();
    ASSERT_TRUE(answer);
    // error() gives an empty string for a successful answer or one that is not text, so neither is
    // counted. A command that refuses the empty arguments answers with another text and is not
    // counted either. Only the exact text for this row's name adds one.
    if (answer->error() == not_built_text(entry.name)) ++not_built;
  }
  // The source directory is joined to the path as adjacent string literals, so the macro has to
  // expand to a literal. The test runs the script from the source tree, which therefore has to be
  // present when the test runs and not only when it is built.
  const auto script = test_support::run_command(QUENLO_SOURCE_DIR "/scripts/count-not-built");
  // The exit status comes first: output of a failed script would make the comparison below
  // misleading.
  ASSERT_EQ(script.status, 0);
  // The script must print the bare number and one newline, nothing else. With a body behind every
  // row that is "0\n".
  EXPECT_EQ(script.output, std::to_string(not_built) + "\n");
}

}  // namespace
}  // namespace quenlo::commands
