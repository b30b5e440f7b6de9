// The user-settings store over a real encrypted database: defaults, stored
// values that do not read, the API secret and the key names.
#include "features/usersettings/storage.hpp"

#include "features/usersettings/concurrent_jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "features/analytics/client/redacted_secrets.hpp"
#include "features/usersettings/usersettings_support.hpp"

namespace quenlo::features::usersettings::test {
namespace {

using mf::MediaType;
using ::testing::ElementsAre;

// Turns a typed read into one that yields JSON, so getters with different value types fit in one
// table. The task is taken by value, so the coroutine frame owns it until the read is done. When T
// is a Result, the more specialised as_json is chosen and a failure becomes "error: " and its
// text.
template <class T>
runtime::Task<json> json_of(runtime::Task<T> read) {
  T value = co_await std::move(read);
  co_return as_json(value);
}

// One row of the defaults table. The read takes the store as an argument, so the same row can run
// before and after the table exists.
struct Getter {
  std::string name;
  std::function<runtime::Task<json>(const Storage&)> read;
  json expected;
};

// The label is made from the setting's own token, so it cannot drift from the key that is read. An
// expected value with commas inside braces needs its own parentheses, as in the
// embedded_webserver_port row, because braces do not keep the preprocessor from splitting
// arguments.
#define GETTER(setting, expected) \
  Getter { #setting, [](const Storage& s) { return json_of(s.get(settings::setting)); }, expected }

// The order counts: JSON arrays compare element by element, so the same four names in another
// order would not be equal.
const json kAllFour = json::array({"video", "image", "gif", "pdf"});

// An expected nullptr is JSON null, the answer of a setting that has no value. Two rows are
// written out by hand because the macro cannot express them: one calls a method of its own, the
// other passes a media type as a second argument.
std::vector<Getter> fresh_table_getters() {
  return {
      GETTER(analytics_enabled, true),
      GETTER(hide_dock, false),
      GETTER(hardware_acceleration, false),
      GETTER(retry_larger_outputs_enabled, true),
      GETTER(jobs_debug_mode_enabled, false),
      GETTER(enable_copy_fs_metadata, false),
      GETTER(prevent_app_sleep_enabled, false),
      GETTER(show_main_window_on_startup_enabled, true),
      GETTER(main_window_always_on_top_enabled, false),
      GETTER(show_main_window_shortcut, nullptr),
      GETTER(enable_popover_auto_show, true),
      GETTER(show_popover_shortcut, nullptr),
      GETTER(toggle_main_window_always_on_top_shortcut, nullptr),
      GETTER(notifications_on_complete_mode, nullptr),
      GETTER(notifications_on_complete_enabled, false),
      GETTER(notifications_suggestion_dismissed, false),
      GETTER(closed_banner_ids, json::array()),
      GETTER(output_files_to_clipboard_on_complete_enabled, false),
      GETTER(clipboard_auto_compression_enabled, false),
      GETTER(clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled, false),
      GETTER(clipboard_auto_compression_show_popover_enabled, false),
      GETTER(deeplink_compression_show_popover_enabled, false),
      GETTER(embedded_webserver_port, (json{{"type", "randomOnAppStart"}})),
      GETTER(embedded_webserver_http_api_enabled, false),
      GETTER(embedded_webserver_mcp_enabled, false),
      GETTER(embedded_webserver_http_api_show_popover_enabled, false),
      GETTER(embedded_webserver_mcp_show_popover_enabled, false),
      GETTER(require_option_to_show_dropzone, false),
      GETTER(enable_drop_directories, true),
      GETTER(enable_watch_directories, false),
      GETTER(watch_directories_show_popover_enabled, false),
      GETTER(enable_popover_auto_hide, true),
      GETTER(output_file_counter, 1),
      GETTER(popover_auto_hide_timeout_ms, 5000),
      GETTER(clipboard_auto_compression_media_types, kAllFour),
      GETTER(drop_directories_media_types, kAllFour),
      GETTER(watch_directories, json::array()),
      GETTER(main_window_file_drop_behaviour, "add"),
      GETTER(drop_directories_depth, (json{{"type", "limited"}, {"depth", 1}})),
      Getter{"get_embedded_webserver_settings",
             [](const Storage& s) { return json_of(s.get_embedded_webserver_settings()); },
             (json{{"httpApiEnabled", false}, {"mcpEnabled", false}, {"port", {{"type", "randomOnAppStart"}}}})},
      GETTER(selected_locale, nullptr),
      GETTER(selected_locale_manually_set, false),
      Getter{"preferred_extension",
             [](const Storage& s) { return json_of(s.get(settings::preferred_extension, MediaType::Gif)); }, nullptr},
  };
}
#undef GETTER

// Every getter answers the default of the key table, whether the table is
// missing altogether or there but empty, and reports nothing.
TEST_F(UserSettingsFixture, FreshDatabaseAnswersEveryDefault) {
  // The pass without a table has to come first: once init_table has run, the table stays for the
  // rest of the test.
  for (const bool created : {false, true}) {
    if (created) {
      ASSERT_TRUE(run(store_.init_table()));
    }
    for (const auto& getter : fresh_table_getters()) {
      // All rows share one EXPECT line, so the trace is what tells which getter failed and in
      // which pass.
      SCOPED_TRACE(getter.name + (created ? " (empty table)" : " (no table)"));
      EXPECT_EQ(run(getter.read(store_)), getter.expected);
    }
  }
  // Checked once after both passes. Nothing has collected reports before this point, so one from
  // either pass would show up here.
  EXPECT_THAT(reported_ids(), ::testing::IsEmpty());
}

// The runtime limits are the one getter that fails: unset they are the
// configuration's, but a table that cannot be read is an error.
TEST_F(UserSettingsFixture, JsSettingsDefaultOnlyWhenUnset) {
  // Read before init_table on purpose. The text pins the whole chain: the store's own id, then the
  // key being read, then the database's message.
  EXPECT_EQ(as_json(run(store_.get_js_settings())),
            "error: store-get-js-settings-deserialization\n\nCaused by:\n    0: kv-store-get js_settings\n"
            "    1: (code: 1) no such table: user_settings");
  ASSERT_TRUE(run(store_.init_table()));
  // The same call with the table there and no js_settings row. This is the unset case, so values
  // come back instead of an error text.
  EXPECT_EQ(as_json(run(store_.get_js_settings())),
            (json{{"memory_limit", 33554432}, {"max_stack_size", 262144}, {"gc_threshold", 1048576}}));
}

// Writes raw text under a key and reads it back through the typed getter. Text that does not fit
// the setting's type gives the default, while odd but readable values are kept: "[]" stays empty,
// 0 stays 0 and a doubled "gif" stays doubled. The js_settings rows differ, as an unreadable value
// there is an error.
TEST_F(UserSettingsFixture, StoredValuesOfAnotherFormAnswerTheDefault) {
  ASSERT_TRUE(run(store_.init_table()));
  // The stored member is the JSON text of the row, so a string carries its own quotes inside the
  // raw literal. The key is spelled out apart from the getter, which also pins the row name the
  // getter reads.
  struct Case {
    std::string key, stored;
    std::function<runtime::Task<json>(const Storage&)> read;
    json expected;
  };
  // One bad element gives up the whole list: ["/a",1] answers an empty array, not ["/a"]. In the
  // web server settings each member falls back alone: the port of 70000 is still stored when the
  // mcpEnabled row runs, which expects true there beside the default port. In the js_settings
  // errors, column 40 is the closing brace of the stored text and column 4 the end of null.
  const Case cases[] = {
      {"analytics_enabled", R"("x")", [](const Storage& s) { return json_of(s.get(settings::analytics_enabled)); }, true},
      {"analytics_enabled", "null", [](const Storage& s) { return json_of(s.get(settings::analytics_enabled)); }, true},
      {"analytics_enabled", "false", [](const Storage& s) { return json_of(s.get(settings::analytics_enabled)); }, false},
      {"hardware_acceleration", "1", [](const Storage& s) { return json_of(s.get(settings::hardware_acceleration)); }, false},
      {"hardware_acceleration", "true", [](const Storage& s) { return json_of(s.get(settings::hardware_acceleration)); }, true},
      {"drop_directories_media_types", "[]",
       [](const Storage& s) { return json_of(s.get(settings::drop_directories_media_types)); }, json::array()},
      {"clipboard_auto_compression_media_types", R"(["gif","gif"])",
       [](const Storage& s) { return json_of(s.get(settings::clipboard_auto_compression_media_types)); },
       json::array({"gif", "gif"})},
      {"clipboard_auto_compression_media_types", R"(["Gif"])",
       [](const Storage& s) { return json_of(s.get(settings::clipboard_auto_compression_media_types)); }, kAllFour},
      {"popover_auto_hide_timeout_ms", "-5",
       [](const Storage& s) { return json_of(s.get(settings::popover_auto_hide_timeout_ms)); }, 5000},
      {"popover_auto_hide_timeout_ms", "0",
       [](const Storage& s) { return json_of(s.get(settings::popover_auto_hide_timeout_ms)); }, 0},
      {"output_file_counter", "2.5", [](const Storage& s) { return json_of(s.get(settings::output_file_counter)); }, 1},
      {"drop_directories_depth", R"({"type":"unlimited"})",
       [](const Storage& s) { return json_of(s.get(settings::drop_directories_depth)); }, (json{{"type", "unlimited"}})},
      {"drop_directories_depth", R"({"type":"limited"})",
       [](const Storage& s) { return json_of(s.get(settings::drop_directories_depth)); },
       (json{{"type", "limited"}, {"depth", 1}})},
      {"main_window_file_drop_behaviour", R"("Replace")",
       [](const Storage& s) { return json_of(s.get(settings::main_window_file_drop_behaviour)); }, "add"},
      {"embedded_webserver_port", R"({"type":"manual","port":70000})",
       [](const Storage& s) { return json_of(s.get_embedded_webserver_settings()); },
       (json{{"httpApiEnabled", false}, {"mcpEnabled", false}, {"port", {{"type", "randomOnAppStart"}}}})},
      {"embedded_webserver_mcp_enabled", "true",
       [](const Storage& s) { return json_of(s.get_embedded_webserver_settings()); },
       (json{{"httpApiEnabled", false}, {"mcpEnabled", true}, {"port", {{"type", "randomOnAppStart"}}}})},
      {"watch_directories", R"(["/a",1])", [](const Storage& s) { return json_of(s.get(settings::watch_directories)); },
       json::array()},
      {"preferred_extension_MediaType::Gif", R"("gif-optimiser")",
       [](const Storage& s) { return json_of(s.get(settings::preferred_extension, MediaType::Gif)); }, "gif-optimiser"},
      {"preferred_extension_MediaType::Gif", "7",
       [](const Storage& s) { return json_of(s.get(settings::preferred_extension, MediaType::Gif)); }, nullptr},
      {"js_settings", R"({"memory_limit":1000,"max_stack_size":2,"gc_threshold":3})",
       [](const Storage& s) { return json_of(s.get_js_settings()); },
       (json{{"memory_limit", 1000}, {"max_stack_size", 2}, {"gc_threshold", 3}})},
      {"js_settings", R"({"memory_limit":1000,"max_stack_size":2})",
       [](const Storage& s) { return json_of(s.get_js_settings()); },
       "error: store-get-js-settings-deserialization\n\nCaused by:\n    0: kv-store-get-deserialize key=js_settings\n"
       "    1: missing field `gc_threshold` at line 1 column 40"},
      {"js_settings", "null", [](const Storage& s) { return json_of(s.get_js_settings()); },
       "error: store-get-js-settings-deserialization\n\nCaused by:\n    0: kv-store-get-deserialize key=js_settings\n"
       "    1: invalid type: null, expected struct RuntimeConfig at line 1 column 4"},
  };
  // The cases share one table and are not reset in between. A repeated key replaces its earlier
  // row, but rows of other keys stay, so reordering or adding cases can change what a getter that
  // reads several keys sees.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.stored);
    put_raw(c.key, c.stored);
    EXPECT_EQ(run(c.read(store_)), c.expected);
  }
  // Falling back from an unreadable value is silent for these getters, unlike the concurrent jobs
  // lookup tested below.
  EXPECT_THAT(reported_ids(), ::testing::IsEmpty());
}

// Adds a stored manifest to the fixture. Storing it is a separate call rather than part of the
// setup, so a test can also leave it out and reach the last fallback.
class ConcurrencyTest : public UserSettingsFixture {
 protected:
  // A stored manifest whose default concurrency is 3 for GIF and 2 for video.
  void store_manifest() {
    ASSERT_TRUE(run(manifest_.table().init_table()));
    remote_config_manifest::RemoteConfigManifest manifest;
    // GIF and video get counts that differ from each other and from the 1 answered without a
    // manifest, so a result shows where it came from.
    manifest.media_type_default_concurrent_jobs = {.video = 2, .image = 1, .gif = 3, .pdf = 1};
    manifest.media_types_mapping = {{"gif", MediaType::Gif}, {"mp4", MediaType::Video}};
    auto stored = run(manifest_.table().set(std::string(remote_config_manifest::storage::kManifestKey), manifest));
    ASSERT_TRUE(stored) << stored.error().render();
  }
  // Looks the count up afresh on each call, so a test can change the row in between and see the
  // new answer.
  std::uint64_t gif() { return run(concurrent_jobs(store_, manifest_, MediaType::Gif)); }
};

// Covers the order of lookup: the stored count of the media type first, then the manifest's
// default. A missing key is a normal state and therefore not reported.
TEST_F(ConcurrencyTest, UnsetKeyAnswersTheManifestDefaultWithoutAReport) {
  ASSERT_TRUE(run(store_.init_table()));
  store_manifest();
  EXPECT_EQ(gif(), 3u);
  EXPECT_EQ(run(concurrent_jobs(store_, manifest_, MediaType::Video)), 2u);
  EXPECT_THAT(reported_ids(), ::testing::IsEmpty());
  // A key with one underscore is someone else's row.
  put_raw("media_type_concurrent_jobs_MediaType::Gif", "7");
  // Still 3. If the lookup read the row with one underscore, the answer would be 7.
  EXPECT_EQ(gif(), 3u);
  // A stored count wins, 0 included.
  put_raw("media_type_concurrent_jobs__MediaType::Gif", "0");
  // Zero is passed on as it is, neither taken for "unset" nor raised to 1, so callers have to cope
  // with it.
  EXPECT_EQ(gif(), 0u);
  // Video keeps its manifest default, since each media type has a key of its own.
  EXPECT_EQ(run(concurrent_jobs(store_, manifest_, MediaType::Video)), 2u);
  EXPECT_THAT(reported_ids(), ::testing::IsEmpty());
  auto mapping = run(manifest_.get_extension_media_types());
  ASSERT_TRUE(mapping);
  // As values, media types are written in lower case, unlike the MediaType::Gif form used inside
  // the keys.
  EXPECT_EQ(as_json(*mapping), (json{{"gif", "gif"}, {"mp4", "video"}}));
}

// A string, a negative number and null are all unreadable as a count. Null is treated as a bad
// stored value, not as an unset key, so it is reported like the others.
TEST_F(ConcurrencyTest, UnreadableKeyIsReportedAndAnswersTheManifestDefault) {
  ASSERT_TRUE(run(store_.init_table()));
  store_manifest();
  for (const char* stored : {R"("four")", "-1", "null"}) {
    SCOPED_TRACE(stored);
    put_raw("media_type_concurrent_jobs__MediaType::Gif", stored);
    EXPECT_EQ(gif(), 3u);
    // Reading the ids also consumes them, so each pass sees just the one report of its own lookup.
    EXPECT_THAT(reported_ids(), ElementsAre("user-settings-get-concurrent-jobs-error"));
  }
}

// Here the manifest's table is not even created. The unset key adds no report, so the single id
// comes from the failed lookup of the default.
TEST_F(ConcurrencyTest, WithoutAManifestTheAnswerIsOneAndReported) {
  ASSERT_TRUE(run(store_.init_table()));
  EXPECT_EQ(gif(), 1u);
  EXPECT_THAT(reported_ids(), ElementsAre("user-settings-get-default-concurrent-jobs-error"));
  // Called directly, the default lookup gives the same 1 and the same id, so both belong to it and
  // not to the stored count.
  EXPECT_EQ(run(default_concurrent_jobs(&app_, manifest_, MediaType::Pdf)), 1u);
  EXPECT_THAT(reported_ids(), ElementsAre("user-settings-get-default-concurrent-jobs-error"));
  // This read hands its failure to the caller instead of reporting it, as the empty list on the
  // next line confirms.
  EXPECT_FALSE(run(manifest_.get_extension_media_types()));
  EXPECT_THAT(reported_ids(), ::testing::IsEmpty());
  // Unreadable key and no manifest: both reports, in that order.
  put_raw("media_type_concurrent_jobs__MediaType::Gif", "2.5");
  EXPECT_EQ(gif(), 1u);
  EXPECT_THAT(reported_ids(), ElementsAre("user-settings-get-concurrent-jobs-error",
                                          "user-settings-get-default-concurrent-jobs-error"));
}

// These strings name rows in databases that already exist, so changing one would leave stored
// values unread. Concurrent jobs have two underscores before the media type, the preferred
// extension has one.
TEST_F(UserSettingsFixture, KeysCarryTheMediaTypeKeyName) {
  EXPECT_EQ(concurrent_jobs_key(MediaType::Gif), "media_type_concurrent_jobs__MediaType::Gif");
  EXPECT_EQ(concurrent_jobs_key(MediaType::Video), "media_type_concurrent_jobs__MediaType::Video");
  EXPECT_EQ(preferred_extension_key(MediaType::Gif), "preferred_extension_MediaType::Gif");
  EXPECT_EQ(preferred_extension_key(MediaType::Pdf), "preferred_extension_MediaType::Pdf");
  EXPECT_EQ(media_type_key_name(MediaType::Image), "MediaType::Image");
}

// The result of init tells whether this call created the secret: true on the first run, false on
// the second.
TEST_F(UserSettingsFixture, InitCreatesTheSecretOnceAndKeepsIt) {
  // The prefix and exactly 32 letters or digits, 39 characters in all.
  const std::regex form("^quenlo_[A-Za-z0-9]{32}$");
  auto first = run(store_.init());
  ASSERT_TRUE(first) << first.error().render();
  EXPECT_TRUE(*first);
  // The raw text is kept for the comparisons below, so even rewriting the same secret in another
  // JSON layout would count as a change.
  const std::optional<std::string> stored = raw("embedded_webserver_api_secret");
  ASSERT_TRUE(stored);
  const std::string secret = json::parse(*stored).at("secret").get<std::string>();
  EXPECT_TRUE(std::regex_match(secret, form)) << secret;

  auto second = run(store_.init());
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_FALSE(*second);
  EXPECT_EQ(raw("embedded_webserver_api_secret"), stored);

  // Creating the table again, in either order, keeps the rows.
  ASSERT_TRUE(run(store_.init_table()));
  EXPECT_EQ(raw("embedded_webserver_api_secret"), stored);
}

// The presence of the row decides, not whether it reads: init succeeds, answers false and leaves
// the text untouched.
TEST_F(UserSettingsFixture, InitLeavesAnyStoredSecretAlone) {
  ASSERT_TRUE(run(store_.init_table()));
  put_raw("embedded_webserver_api_secret", "not even json");
  auto init = run(store_.init());
  ASSERT_TRUE(init) << init.error().render();
  EXPECT_FALSE(*init);
  EXPECT_EQ(raw("embedded_webserver_api_secret"), "not even json");
}

// The secret is kept out of analytics bodies whether this start created it,
// an earlier start did, or it is replaced later.
TEST_F(UserSettingsFixture, EverySecretTheStoreHoldsIsRedacted) {
  // The list is registered after the fixture has built store_, so the store has to find it in the
  // application later, when init runs.
  auto secrets = std::make_shared<analytics::client::RedactedSecrets>();
  app_.manage(secrets);
  ASSERT_TRUE(run(store_.init()).value());
  const std::string created = json::parse(raw("embedded_webserver_api_secret").value()).at("secret");
  EXPECT_EQ(secrets->list(), std::vector<std::string>{created});

  // A later start, with its own list, learns the stored one.
  analytics::test::TestApp later_app;
  auto later = std::make_shared<analytics::client::RedactedSecrets>();
  later_app.manage(later);
  // The same database under another application plays the part of a restart.
  const Storage again = Storage::create(later_app, db_, *config_).value();
  // Init answers false as it created nothing, yet it must still add the secret it found to the new
  // list.
  ASSERT_FALSE(run(again.init()).value());
  EXPECT_EQ(later->list(), std::vector<std::string>{created});

  // Replacing appends the new secret and keeps the old one, so both stay redacted.
  ASSERT_TRUE(run(again.set_embedded_webserver_api_secret("quenlo_replaced")));
  EXPECT_EQ(later->list(), (std::vector<std::string>{created, "quenlo_replaced"}));
}

// Two secrets are made because a generator that returned a constant would pass the form check
// alone.
TEST(UserSettingsSecret, GeneratedSecretsHaveTheirFormAndDiffer) {
  const std::regex form("^quenlo_[A-Za-z0-9]{32}$");
  const std::string a = generate_embedded_webserver_api_secret(), b = generate_embedded_webserver_api_secret();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

// What the sqlcipher tool finds in the file after the store's writes.
TEST_F(UserSettingsFixture, TheDatabaseFileHoldsTheKeysAsBuilt) {
  ASSERT_TRUE(run(store_.init_table()));
  ASSERT_TRUE(run(store_.table().set(concurrent_jobs_key(MediaType::Gif), std::uint64_t{4})));
  ASSERT_TRUE(run(store_.set(settings::output_file_counter, 7)));
  const std::string out = sql_test::sqlcipher_cli(
      db_.path(), "PRAGMA key = " + sql_test::quoted(passphrase()) + ";\nSELECT key || '=' || value FROM user_settings ORDER BY key;\n",
      dir_);
  // A substring match leaves room for other output of the tool, and the closing newline makes sure
  // the value ends there: 4, not 40.
  EXPECT_THAT(out, ::testing::HasSubstr("media_type_concurrent_jobs__MediaType::Gif=4\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("output_file_counter=7\n"));
}

}  // namespace
}  // namespace quenlo::features::usersettings::test
