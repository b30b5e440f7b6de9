// The user-settings commands through the real binary's headless socket, as
// the web UI calls them, against its encrypted database in a private keyring
// session; what they store survives a restart.
#include <gtest/gtest.h>

#include <map>

#include "platform/keyring_session.hpp"
#include "e2e/private_home.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A rejection becomes an object with the key "rejected", which no expected value here looks like.
// A comparison then fails with the program's error text in its message.
json ok(const test_support::Answer& answer) { return answer.ok ? answer.value : json{{"rejected", answer.value}}; }

// One setting: the setter's call and answer, and its getter before and after.
struct Row {
  std::string setter;
  json args;
  // Null for the setters that return nothing; the others echo the value as stored, which can
  // differ from the one sent: gif, video, gif comes back as video, gif.
  json answer;
  std::string getter;  // empty: the getter is not a command of this group
  json getter_args;
  // `before` is the value left by the rows above, not always the fresh default. Only the first row
  // of each getter call has its `before` compared, in expect_getters; `after` is compared right
  // after the setter ran.
  json before, after;
};

// The smallest values the setter accepts: the refusals below go one under each in turn, such as
// 383999 for the memory limit.
const json kJsMinimums{{"memory_limit", 384000}, {"max_stack_size", 256000}, {"gc_threshold", 512000}};

// The order of the rows is part of the test, since they share one database and build on each
// other. Dismissing the notifications suggestion, for example, also closes its banner, so the
// first set_banner_closed row, which adds only "zeta", already finds "notifications-suggestion" in
// the list. A row that is moved or inserted may need new `before` and `after` values in those that
// follow.
std::vector<Row> rows() {
  // The arguments are part of the key in the getter maps, so the empty object has to be used
  // throughout; a null would count as a different call.
  const json none = json::object();
  // Several rows sit on an edge. The directory media types keep repeats as sent, while the
  // clipboard ones drop them and take a fixed order. A concurrency of 0 is accepted, and so is
  // 18446744073709551615, the largest unsigned 64-bit number, which a signed or floating-point
  // step on the way would spoil. The banner id loses the ideographic space U+3000 as well as the
  // plain space and the tab. Closed ids come back in byte order, so "Notifications-Suggestion"
  // with its capital N stands before "alpha".
  return {
      {"feature_usersettings_set_hardware_acceleration_enabled", {{"enabled", true}}, nullptr,
       "feature_usersettings_get_hardware_acceleration_enabled", none, false, true},
      {"feature_usersettings_set_retry_larger_outputs_enabled", {{"enabled", false}}, false,
       "feature_usersettings_get_retry_larger_outputs_enabled", none, true, false},
      {"feature_usersettings_set_analytics_enabled", {{"enabled", false}}, nullptr,
       "feature_usersettings_get_analytics_enabled", none, true, false},
      {"feature_usersettings_set_show_main_window_on_startup_enabled", {{"enabled", false}}, false,
       "feature_usersettings_get_show_main_window_on_startup_enabled", none, true, false},
      {"feature_usersettings_set_require_option_to_show_dropzone", {{"enabled", true}}, true,
       "feature_usersettings_get_require_option_to_show_dropzone", none, false, true},
      {"feature_usersettings_set_enable_drop_directories", {{"enabled", false}}, false,
       "feature_usersettings_get_enable_drop_directories", none, true, false},
      {"feature_usersettings_set_drop_directories_depth", {{"depth", {{"depth", 3}, {"type", "limited"}}}},
       {{"type", "limited"}, {"depth", 3}}, "feature_usersettings_get_drop_directories_depth", none,
       {{"type", "limited"}, {"depth", 1}}, {{"type", "limited"}, {"depth", 3}}},
      {"feature_usersettings_set_drop_directories_media_types", {{"mediaTypes", {"gif", "gif"}}}, {"gif", "gif"},
       "feature_usersettings_get_drop_directories_media_types", none, {"video", "image", "gif", "pdf"},
       {"gif", "gif"}},
      {"feature_usersettings_set_main_window_file_drop_behaviour", {{"behaviour", "replace"}}, "replace",
       "feature_usersettings_get_main_window_file_drop_behaviour", none, "add", "replace"},
      {"feature_usersettings_set_enable_popover_auto_hide", {{"enabled", false}}, false,
       "feature_usersettings_get_enable_popover_auto_hide", none, true, false},
      {"feature_usersettings_set_popover_auto_hide_timeout_ms", {{"timeoutMs", 0}}, 0,
       "feature_usersettings_get_popover_auto_hide_timeout_ms", none, 5000, 0},
      {"feature_usersettings_set_deeplink_compression_show_popover_enabled", {{"enabled", true}}, true,
       "feature_usersettings_get_deeplink_compression_show_popover_enabled", none, false, true},
      {"feature_usersettings_set_watch_directories_show_popover_enabled", {{"enabled", true}}, true, "", none,
       nullptr, nullptr},
      // The four in their own order, repeats dropped; an empty list stays empty.
      {"feature_usersettings_set_clipboard_auto_compression_media_types", {{"mediaTypes", {"gif", "video", "gif"}}},
       {"video", "gif"}, "feature_usersettings_get_clipboard_auto_compression_media_types", none,
       {"video", "image", "gif", "pdf"}, {"video", "gif"}},
      {"feature_usersettings_set_clipboard_auto_compression_media_types", {{"mediaTypes", json::array()}},
       json::array(), "feature_usersettings_get_clipboard_auto_compression_media_types", none,
       {"video", "gif"}, json::array()},
      {"feature_usersettings_set_clipboard_auto_compression_show_popover_enabled", {{"enabled", true}}, true,
       "feature_usersettings_get_clipboard_auto_compression_show_popover_enabled", none, false, true},
      {"feature_usersettings_set_jobs_debug_mode", {{"enabled", true}}, nullptr,
       "feature_usersettings_get_jobs_debug_mode", none, false, true},
      // Without a stored manifest the default concurrency is 1.
      {"feature_usersettings_set_concurrent_jobs", {{"mediaType", "image"}, {"concurrentJobs", 0}}, 0,
       "feature_usersettings_get_concurrent_jobs", {{"mediaType", "image"}}, 1, 0},
      {"feature_usersettings_set_concurrent_jobs", {{"mediaType", "gif"}, {"concurrentJobs", 18446744073709551615u}},
       18446744073709551615u, "feature_usersettings_get_concurrent_jobs", {{"mediaType", "gif"}}, 1,
       18446744073709551615u},
      {"feature_usersettings_reset_output_file_counter", none, nullptr, "", none, nullptr, nullptr},
      {"feature_usersettings_set_js_settings", {{"params", {384000, 256000, 512000}}}, kJsMinimums,
       "feature_usersettings_get_js_settings", none,
       {{"memory_limit", 33554432}, {"max_stack_size", 262144}, {"gc_threshold", 1048576}}, kJsMinimums},
      {"feature_usersettings_set_notifications_suggestion_dismissed", {{"dismissed", true}}, true,
       "feature_usersettings_get_notifications_suggestion_dismissed", none, false, true},
      {"feature_usersettings_set_banner_closed", {{"id", " \u3000zeta\t"}, {"closed", true}}, true,
       "feature_usersettings_get_closed_banner_ids", none, json::array(), {"notifications-suggestion", "zeta"}},
      {"feature_usersettings_set_banner_closed", {{"id", "alpha"}, {"closed", true}}, true,
       "feature_usersettings_get_closed_banner_ids", none, {"notifications-suggestion", "zeta"},
       {"alpha", "notifications-suggestion", "zeta"}},
      {"feature_usersettings_set_banner_closed", {{"id", "alpha"}, {"closed", true}}, true,
       "feature_usersettings_get_closed_banner_ids", none, {"alpha", "notifications-suggestion", "zeta"},
       {"alpha", "notifications-suggestion", "zeta"}},
      // The suggestion banner and its flag move together; capitals make an ordinary id.
      {"feature_usersettings_set_banner_closed", {{"id", "notifications-suggestion"}, {"closed", false}}, false,
       "feature_usersettings_get_notifications_suggestion_dismissed", none, true, false},
      {"feature_usersettings_set_banner_closed", {{"id", "Notifications-Suggestion"}, {"closed", true}}, true,
       "feature_usersettings_get_notifications_suggestion_dismissed", none, false, false},
      {"feature_usersettings_set_banner_closed", {{"id", "notifications-suggestion"}, {"closed", true}}, true,
       "feature_usersettings_get_closed_banner_ids", none, {"Notifications-Suggestion", "alpha", "zeta"},
       {"Notifications-Suggestion", "alpha", "notifications-suggestion", "zeta"}},
  };
}

using GetterCall = std::pair<std::string, json>;  // the getter and its arguments

// What each getter answers once every row has run (and after a restart).
std::map<GetterCall, json> final_values() {
  std::map<GetterCall, json> out;
  // Assignment lets a later row overwrite an earlier one, so the last `after` of each call
  // remains. Calls that differ in their arguments stay apart: the concurrency getter keeps 0 for
  // image and the 64-bit maximum for gif. The flag needs its own line below because the last
  // banner row reads only the list of closed ids, while the last row that reads the flag expects
  // false.
  for (const auto& row : rows())
    if (!row.getter.empty()) out[{row.getter, row.getter_args}] = row.after;
  // Set again by the last banner row.
  out[{"feature_usersettings_get_notifications_suggestion_dismissed", json::object()}] = true;
  return out;
}

// The result ends in ": ", which marks it as a prefix for expect_refused. Appending the rest of
// the message, as the cases with a missing key do, turns it into an exact text.
std::string invalid(std::string_view key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// Refused calls: nothing is written, the getters keep the values set above.
struct Refusal {
  std::string command;
  json args;
  std::string text;  // exact, or a prefix when it ends in ": "
};

// Most cases sit right beside a value that rows() has accepted: "Gif" beside "gif", -1 beside 0,
// 255999 beside 256000. With all three JS settings at 0 the memory limit is the one reported,
// which pins down the order of the checks. The JS settings sent as an object must name all three
// fields, and a banner id made up only of white space counts as empty after trimming.
std::vector<Refusal> refusals() {
  const std::string concurrency = "feature_usersettings_set_concurrent_jobs";
  const std::string timeout = "feature_usersettings_set_popover_auto_hide_timeout_ms";
  const std::string js = "feature_usersettings_set_js_settings";
  return {
      {concurrency, {{"mediaType", "Gif"}, {"concurrentJobs", 1}}, invalid("mediaType", concurrency)},
      {concurrency, {{"mediaType", "gif"}, {"concurrentJobs", -1}}, invalid("concurrentJobs", concurrency)},
      {concurrency, {{"mediaType", "gif"}, {"concurrentJobs", 2.5}}, invalid("concurrentJobs", concurrency)},
      {concurrency, {{"mediaType", "gif"}},
       invalid("concurrentJobs", concurrency) + "command " + concurrency + " missing required key concurrentJobs"},
      {timeout, {{"timeoutMs", -1}}, invalid("timeoutMs", timeout)},
      {timeout, {{"timeoutMs", 2.5}}, invalid("timeoutMs", timeout)},
      {"feature_usersettings_set_drop_directories_media_types", {{"mediaTypes", {"Gif"}}},
       invalid("mediaTypes", "feature_usersettings_set_drop_directories_media_types")},
      {"feature_usersettings_set_clipboard_auto_compression_media_types", {{"mediaTypes", {"Gif"}}},
       invalid("mediaTypes", "feature_usersettings_set_clipboard_auto_compression_media_types")},
      {"feature_usersettings_set_main_window_file_drop_behaviour", {{"behaviour", "Replace"}},
       invalid("behaviour", "feature_usersettings_set_main_window_file_drop_behaviour")},
      {"feature_usersettings_set_drop_directories_depth", {{"depth", {{"type", "limited"}}}},
       invalid("depth", "feature_usersettings_set_drop_directories_depth")},
      {"feature_usersettings_set_hardware_acceleration_enabled", {{"enabled", "true"}},
       invalid("enabled", "feature_usersettings_set_hardware_acceleration_enabled")},
      {js, {{"params", {383999, 256000, 512000}}}, "store-set-js-settings-memory-limit-too-small"},
      {js, {{"params", {384000, 255999, 512000}}}, "store-set-js-settings-max-stack-size-too-small"},
      {js, {{"params", {384000, 256000, 511999}}}, "store-set-js-settings-gc-threshold-too-small"},
      {js, {{"params", {0, 0, 0}}}, "store-set-js-settings-memory-limit-too-small"},
      {js, {{"params", {{"memory_limit", 384000}, {"max_stack_size", 256000}}}}, invalid("params", js)},
      {js, json::object(), invalid("params", js) + "command " + js + " missing required key params"},
      {"feature_usersettings_set_banner_closed", {{"id", " \u3000"}, {"closed", true}},
       "user-settings-set-banner-closed-empty-id"},
  };
}

// Looks only at the answer. That a refused call has written nothing shows in the expect_getters
// run that follows the whole list.
void expect_refused(Running& program, const Refusal& r) {
  SCOPED_TRACE(r.command + " " + r.args.dump());
  auto answer = program.call(r.command, r.args);
  EXPECT_FALSE(answer.ok) << answer.value;
  // With a prefix, the wording after the colon is left open; any other text has to match in full,
  // so a changed error code is noticed.
  if (r.text.ends_with(": ")) {
    EXPECT_TRUE(answer.error().starts_with(r.text)) << answer.error();
  } else {
    EXPECT_EQ(answer.error(), r.text);
  }
}

// Each getter once: its first row's value before anything was written, or
// the final values.
void expect_getters(Running& program, bool after) {
  std::map<GetterCall, json> expected = after ? final_values() : std::map<GetterCall, json>{};
  // `emplace` keeps the entry that is already there, so the first row of each call wins, the
  // opposite of the assignment in final_values. The closed banner ids appear in several rows, and
  // only the first `before`, the empty list, describes a fresh installation.
  if (!after)
    for (const auto& row : rows())
      if (!row.getter.empty()) expected.emplace(GetterCall{row.getter, row.getter_args}, row.before);
  for (const auto& [call, value] : expected) {
    SCOPED_TRACE(call.first + " " + call.second.dump() + (after ? " after" : " before"));
    EXPECT_EQ(ok(program.call(call.first, call.second)), value);
  }
}

TEST(UserSettingsE2e, EveryCommandAnswersAndWhatItStoresSurvivesARestart) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  // Declared outside both blocks, so the second program starts on the data the first one left.
  // Each program is stopped at the end of its block, before the next start or the direct look into
  // the database.
  PrivateHome home;
  {
    Running program(home);
    ASSERT_TRUE(program.client);
    // Has to come before the first setter, as it expects the defaults of an untouched database.
    expect_getters(program, false);
    // Its setter waits for the popover manager; a fresh installation shows it.
    EXPECT_EQ(ok(program.call("feature_usersettings_get_popover_auto_show_enabled")), true);
    for (const auto& row : rows()) {
      SCOPED_TRACE(row.setter + " " + row.args.dump());
      auto answer = program.call(row.setter, row.args);
      EXPECT_EQ(ok(answer), row.answer);
      // The two setters without a getter, for the watch directories' popover and the output
      // counter, are checked in the database at the end.
      if (!row.getter.empty()) {
        EXPECT_EQ(ok(program.call(row.getter, row.getter_args)), row.after);
      }
    }
    // Runs after the rows so that the settings hold values other than those refused: if the call
    // with three zeros were stored, the getters below would no longer return the JS minimums.
    for (const auto& refusal : refusals()) expect_refused(program, refusal);
    expect_getters(program, true);

    program.stop();
  }
  {
    Running program(home);
    ASSERT_TRUE(program.client);
    // The same expectations as before the restart, now answered by a new process, so values that
    // had lived only in memory would be missing.
    expect_getters(program, true);
    program.stop();
  }
  // Keys without a getter in this group, as the database holds them.
  const std::string stored = home.query(
      home.stores_database, "SELECT key || '=' || value FROM user_settings WHERE key IN ('watch_directories_show_popover_enabled', "
      "'output_file_counter') OR key LIKE 'media_type_concurrent_jobs%' ORDER BY key;");
  // One line per row, sorted by key. The maximum concurrency is stored with all its digits, not
  // rounded or turned negative, and resetting the counter has left 1, not 0.
  EXPECT_EQ(stored,
            "media_type_concurrent_jobs__MediaType::Gif=18446744073709551615\n"
            "media_type_concurrent_jobs__MediaType::Image=0\noutput_file_counter=1\n"
            "watch_directories_show_popover_enabled=true\n");
}

// The debug mode is written on every call and announced only when it changes:
// the second "true" sends nothing, so the next event is the "false".
TEST(UserSettingsE2e, TheDebugModeIsAnnouncedOnlyWhenItChanges) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  Running program(home);
  ASSERT_TRUE(program.client);
  const std::string setter = "feature_usersettings_set_jobs_debug_mode";
  const std::string event = "usersettings-jobs-debug-mode-changed";
  EXPECT_EQ(ok(program.call(setter, {{"enabled", true}})), nullptr);
  EXPECT_EQ(ok(program.call(setter, {{"enabled", true}})), nullptr);
  EXPECT_EQ(ok(program.call(setter, {{"enabled", false}})), nullptr);
  // The waits start after all three calls, so the client must hand out events that arrived in the
  // meantime, oldest first. Had the repeated "true" been announced, it would arrive here as the
  // second event and fail the comparison with false.
  auto first = program.client->wait_event(event);
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_EQ(*first, true);
  auto second = program.client->wait_event(event);
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_EQ(*second, false);
  // The stored value has to agree with the last announcement.
  EXPECT_EQ(ok(program.call("feature_usersettings_get_jobs_debug_mode")), false);
  program.stop();
}

// Triggers added from outside make the database itself refuse one key. This exercises the path
// where valid arguments pass the checks and the write fails, which the refusals above do not
// reach.
TEST(UserSettingsE2e, AWriteTheDatabaseAbortsIsRejectedWithItsChainAndLeavesTheOldValue) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  Running program(home);
  ASSERT_TRUE(program.client);
  const std::string setter = "feature_usersettings_set_drop_directories_media_types";
  const std::string getter = "feature_usersettings_get_drop_directories_media_types";
  // Puts a value other than the default in place, so that the getter at the end can tell a kept
  // value from one that fell back to the default list.
  ASSERT_EQ(ok(program.call(setter, {{"mediaTypes", {"video"}}})), json({"video"}));

  // Both kinds of write are blocked, so the refusal holds whether the setter inserts or updates
  // the row. The WHEN clause limits it to this key, which the last call of the test relies on.
  const std::string created = home.query(
      home.stores_database, "CREATE TRIGGER refuse_media_types_insert BEFORE INSERT ON user_settings "
      "WHEN NEW.key = 'drop_directories_media_types' BEGIN SELECT RAISE(ABORT, 'media types are frozen'); END;\n"
      "CREATE TRIGGER refuse_media_types_update BEFORE UPDATE ON user_settings "
      "WHEN NEW.key = 'drop_directories_media_types' BEGIN SELECT RAISE(ABORT, 'media types are frozen'); END;");
  // Creating a trigger returns no rows, so any output means that the setup went wrong.
  ASSERT_EQ(created, "");

  auto refused = program.call(setter, {{"mediaTypes", {"pdf", "gif"}}});
  EXPECT_FALSE(refused.ok);
  // The chain runs from the command's own error down to SQLite's. Code 1811 is
  // SQLITE_CONSTRAINT_TRIGGER, the extended code for RAISE(ABORT): 19 for a constraint plus 7
  // times 256. The text after it is the trigger's own message.
  EXPECT_EQ(refused.error(),
            "store-set-drop-directories-media-types\n"
            "\n"
            "Caused by:\n"
            "    0: kv-store-set\n"
            "    1: (code: 1811) media types are frozen");
  EXPECT_EQ(ok(program.call(getter)), json({"video"}));
  // Other keys are still written.
  EXPECT_EQ(ok(program.call("feature_usersettings_set_enable_drop_directories", {{"enabled", false}})), false);
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
