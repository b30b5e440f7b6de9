// Command bodies against a real table: failed writes and what they leave,
// the runtime limits' reports, and the banners.
#include "features/usersettings/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "features/usersettings/usersettings_support.hpp"

namespace quenlo::features::usersettings::test {
namespace {

namespace cmd = commands;
using mf::MediaType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Commands are called directly with the store or the service, with no IPC between. The base
// fixture gives the database, raw access to stored values, a way to refuse writes of one key and
// the list of reported ids.
class CommandsTest : public UserSettingsFixture {
 protected:
  void SetUp() override {
    // The table is created through store_, while the commands use store, a copy of it, so the two
    // must reach the same database.
    ASSERT_TRUE(run(store_.init_table()));
    app_.manage(store);
    app_.manage(std::make_shared<toggle_main_window_always_on_top_shortcut::RuntimeState>());
    app_.manage(std::make_shared<show_popover_shortcut::RuntimeState>());
    app_.manage(std::make_shared<show_main_window_shortcut::RuntimeState>());
    // Created last, from an app that already manages the store and the three shortcut states.
    service = service::Service::create(app_);
  }


 public:
  // Public because the case lambdas reach these through a CommandsTest&, and a derived test class
  // may not use protected members through a reference to its base.
  std::shared_ptr<Storage> store = std::make_shared<Storage>(store_);
  std::shared_ptr<service::Service> service;
};

// Gives commands with different result types one common task type, so that a single table can hold
// them. A value becomes its JSON and a failure a string starting with "error: ". The task is taken
// by value and so lives in the coroutine until it is awaited.
template <class T>
runtime::Task<json> to_json(runtime::Task<T> task) {
  co_return as_json(co_await std::move(task));
}

// The innermost cause in every refused write, as the database's error is rendered.
constexpr std::string_view kDatabaseRefusal = "(code: 1811) writes are off";

// A setter whose write the database refuses: the rejection's text, and the
// key keeps the value it had.
TEST_F(CommandsTest, FailedWritesAreRejectedWithTheirChainAndLeaveTheOldValue) {
  // call makes the task but doesn't run it, so the loop can seed the key and refuse its writes
  // first.
  struct Case {
    std::string name, key, before;
    std::function<runtime::Task<json>(CommandsTest&)> call;
    std::string outer;  // the rejection's outermost message; "" when it is "kv-store-set" itself
  };
  // Each call would store something other than before, for instance 4 levels over unlimited or a
  // reset over 9, so a write that slipped through would be seen. Each case has a key of its own,
  // because the refusal of an earlier one may still hold.
  const Case cases[] = {
      {"media types", "drop_directories_media_types", R"(["gif"])",
       [](CommandsTest& t) {
         return to_json(cmd::set_drop_directories_media_types({MediaType::Pdf}, t.store));
       },
       "store-set-drop-directories-media-types"},
      {"depth", "drop_directories_depth", R"({"type":"unlimited"})",
       [](CommandsTest& t) {
         return to_json(cmd::set_drop_directories_depth(drop_directories_depth::Limited{4}, t.store));
       },
       "store-set-drop-directories-depth"},
      {"js settings", "js_settings", R"({"memory_limit":400000,"max_stack_size":300000,"gc_threshold":600000})",
       [](CommandsTest& t) {
         // These limits are large enough to pass the size check, so the failure comes from the
         // write itself.
         return to_json(cmd::set_js_settings({500000, 300000, 600000}, t.store));
       },
       "store-set-js-settings-serialization"},
      {"watch popover", "watch_directories_show_popover_enabled", "false",
       [](CommandsTest& t) { return to_json(cmd::set_watch_directories_show_popover_enabled(true, t.service)); },
       "store-set-watch-directories-show-popover-enabled"},
      {"deeplink popover", "deeplink_compression_show_popover_enabled", "false",
       [](CommandsTest& t) {
         return to_json(cmd::set_deeplink_compression_show_popover_enabled(true, t.service));
       },
       "store-set-deeplink-compression-show-popover-enabled"},
      {"hardware", "hardware_acceleration", "false",
       [](CommandsTest& t) { return to_json(cmd::set_hardware_acceleration_enabled(true, t.store)); }, ""},
      {"drop behaviour", "main_window_file_drop_behaviour", R"("add")",
       [](CommandsTest& t) {
         return to_json(cmd::set_main_window_file_drop_behaviour(MainWindowFileDropBehaviour::Replace, t.store));
       },
       ""},
      {"analytics", "analytics_enabled", "true",
       [](CommandsTest& t) { return to_json(cmd::set_analytics_enabled(false, t.service)); }, ""},
      {"concurrency", "media_type_concurrent_jobs__MediaType::Gif", "2",
       [](CommandsTest& t) { return to_json(cmd::set_concurrent_jobs(MediaType::Gif, 0, t.store)); }, ""},
      {"counter", "output_file_counter", "9",
       [](CommandsTest& t) { return to_json(cmd::reset_output_file_counter(t.store)); }, ""},
      {"suggestion", "notifications_suggestion_dismissed", "false",
       [](CommandsTest& t) { return to_json(cmd::set_notifications_suggestion_dismissed(true, t.store)); }, ""},
      {"banners", "closed_banner_ids", R"(["a"])",
       [](CommandsTest& t) { return to_json(cmd::set_banner_closed("b", true, t.store)); },
       "user-settings-set-closed-banner-ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old value has to be stored before writes of its key are refused.
    put_raw(c.key, c.before);
    refuse_writes_of(c.key);
    // A single cause is printed without a number, while two or more are numbered from 0. A setter
    // with no message of its own therefore gives the first form, and one that adds a message the
    // second.
    const std::string expected =
        c.outer.empty() ? "error: kv-store-set\n\nCaused by:\n    " + std::string(kDatabaseRefusal)
                        : "error: " + c.outer + "\n\nCaused by:\n    0: kv-store-set\n    1: " +
                              std::string(kDatabaseRefusal);
    EXPECT_EQ(run(c.call(*this)), expected);
    EXPECT_EQ(raw(c.key), c.before);
  }
  // Only the runtime limits report their failure.
  EXPECT_THAT(reported_ids(), ElementsAre("usersettings-set-js-settings-error"));
}

TEST_F(CommandsTest, JsSettingsReportTheirFailures) {
  // Nothing is stored yet, so these are the defaults. Reading them doesn't store them either: the
  // key is still missing after the refused write below.
  EXPECT_EQ(as_json(run(cmd::get_js_settings(store))),
            (json{{"memory_limit", 33554432}, {"max_stack_size", 262144}, {"gc_threshold", 1048576}}));
  // Every limit too small: the memory limit is the one named; nothing is written.
  EXPECT_EQ(as_json(run(cmd::set_js_settings({0, 0, 0}, store))), "error: store-set-js-settings-memory-limit-too-small");
  EXPECT_EQ(raw("js_settings"), std::nullopt);
  // Reading the reported ids also clears them, which is why the later check for an empty list
  // covers just the calls made in between.
  EXPECT_THAT(reported_ids(), ElementsAre("usersettings-set-js-settings-error"));

  // The setter answers with the limits it stored, and the raw text keeps them in declaration
  // order.
  EXPECT_EQ(as_json(run(cmd::set_js_settings({384000, 256000, 512000}, store))),
            (json{{"memory_limit", 384000}, {"max_stack_size", 256000}, {"gc_threshold", 512000}}));
  EXPECT_EQ(raw("js_settings"), R"({"memory_limit":384000,"max_stack_size":256000,"gc_threshold":512000})");
  EXPECT_EQ(as_json(run(cmd::get_js_settings(store))),
            (json{{"memory_limit", 384000}, {"max_stack_size", 256000}, {"gc_threshold", 512000}}));
  EXPECT_THAT(reported_ids(), IsEmpty());

  // A stored value without a member is not replaced by the defaults.
  put_raw("js_settings", R"({"memory_limit":1,"max_stack_size":2})");
  // gc_threshold is missing. Falling back to the defaults would hide a damaged value, so the read
  // fails and is reported.
  EXPECT_THAT(as_json(run(cmd::get_js_settings(store))).get<std::string>(),
              ::testing::StartsWith("error: store-get-js-settings-deserialization\n\nCaused by:\n"));
  EXPECT_THAT(reported_ids(), ElementsAre("usersettings-get-js-settings-error"));
}

TEST_F(CommandsTest, BannersAreTrimmedKeptOnceAndSorted) {
  // U+3000 and U+00A0 are white space; U+200B is not.
  EXPECT_EQ(as_json(run(cmd::set_banner_closed(" \xE3\x80\x80" "b\xC2\xA0\t", true, store))), true);
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("a", true, store))), true);
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("a", true, store))), true);
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("\xE2\x80\x8B" "c", true, store))), true);
  // "a" was closed twice and appears once. The id with U+200B keeps that character and sorts last,
  // since its first byte, 0xE2, is above any ASCII letter.
  EXPECT_EQ(as_json(run(cmd::get_closed_banner_ids(store))), json::array({"a", "b", "\xE2\x80\x8B" "c"}));
  // Reopening an id that is not closed answers false and writes the list unchanged.
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("zzz", false, store))), false);
  EXPECT_EQ(raw("closed_banner_ids"), "[\"a\",\"b\",\"\xE2\x80\x8B" "c\"]");
  // The answer is the banner's state after the call, not whether something changed: false here,
  // where "b" was closed, just as for "zzz", which wasn't.
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("b", false, store))), false);
  EXPECT_EQ(as_json(run(cmd::get_closed_banner_ids(store))), json::array({"a", "\xE2\x80\x8B" "c"}));

  // Ids are trimmed before the check, so one made of white space alone counts as empty.
  for (std::string blank : {"", " ", "\xE3\x80\x80\n"}) {
    EXPECT_EQ(as_json(run(cmd::set_banner_closed(blank, true, store))),
              "error: user-settings-set-banner-closed-empty-id");
  }
  // Stored in any order, answered sorted.
  put_raw("closed_banner_ids", R"(["b","a","b"])");
  // The repeated "b" is dropped on reading as well, so a list stored by other means needs no
  // repair first.
  EXPECT_EQ(as_json(run(cmd::get_closed_banner_ids(store))), json::array({"a", "b"}));
  EXPECT_THAT(reported_ids(), IsEmpty());
}

TEST_F(CommandsTest, TheNotificationsSuggestionBannerFollowsItsFlag) {
  // The id is trimmed before it is matched, so the surrounding spaces don't keep the flag from
  // being set.
  EXPECT_EQ(as_json(run(cmd::set_banner_closed(" notifications-suggestion ", true, store))), true);
  EXPECT_EQ(raw("notifications_suggestion_dismissed"), "true");
  EXPECT_EQ(as_json(run(cmd::get_notifications_suggestion_dismissed(store))), true);
  // Capitals make an ordinary id.
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("Notifications-Suggestion", true, store))), true);
  EXPECT_EQ(raw("notifications_suggestion_dismissed"), "true");
  // Reopening clears the flag too, and the id with capitals stays in the list because ids are
  // matched by case.
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("notifications-suggestion", false, store))), false);
  EXPECT_EQ(raw("notifications_suggestion_dismissed"), "false");
  EXPECT_EQ(as_json(run(cmd::get_closed_banner_ids(store))), json::array({"Notifications-Suggestion"}));

  // The flag alone makes the banner count as closed.
  EXPECT_EQ(as_json(run(cmd::set_notifications_suggestion_dismissed(true, store))), true);
  // The answer joins the stored list with the flag. Capitals sort before small letters, and the
  // raw list below shows that the joined id was not written to it.
  EXPECT_EQ(as_json(run(cmd::get_closed_banner_ids(store))),
            json::array({"Notifications-Suggestion", "notifications-suggestion"}));
  EXPECT_EQ(raw("closed_banner_ids"), R"(["Notifications-Suggestion"])");

  // Closed through the banner, then the flag cleared: the stored id stays.
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("notifications-suggestion", true, store))), true);
  EXPECT_EQ(as_json(run(cmd::set_notifications_suggestion_dismissed(false, store))), false);
  EXPECT_EQ(as_json(run(cmd::get_notifications_suggestion_dismissed(store))), false);
  // Setting the flag never edits the list. Closing had stored the id there, so the banner still
  // counts as closed although the flag is false.
  EXPECT_EQ(as_json(run(cmd::get_closed_banner_ids(store))),
            json::array({"Notifications-Suggestion", "notifications-suggestion"}));

  // The flag's write fails: the list written before it stays.
  refuse_writes_of("notifications_suggestion_dismissed");
  EXPECT_EQ(as_json(run(cmd::set_banner_closed("notifications-suggestion", false, store))),
            "error: user-settings-sync-notifications-suggestion-banner-closed\n\nCaused by:\n    0: kv-store-set\n    1: " +
                std::string(kDatabaseRefusal));
  // The small-letter id is gone: the list is written first and is not rolled back when the flag's
  // write fails. The caller gets an error although the banner was in fact reopened.
  EXPECT_EQ(raw("closed_banner_ids"), R"(["Notifications-Suggestion"])");
  EXPECT_EQ(raw("notifications_suggestion_dismissed"), "false");
}

TEST_F(CommandsTest, AnUnreadableBannerListRefusesChangesAndReadsAsEmpty) {
  // An object where an array of ids is expected, so the list can't be read.
  put_raw("closed_banner_ids", R"({"a":1})");
  EXPECT_EQ(as_json(run(cmd::get_closed_banner_ids(store))), json::array());
  EXPECT_EQ(as_json(run(cmd::set_notifications_suggestion_dismissed(true, store))), true);
  // The flag has its own key and still adds its banner to the empty list.
  EXPECT_EQ(as_json(run(cmd::get_closed_banner_ids(store))), json::array({"notifications-suggestion"}));
  // Closing and reopening both start from the stored list. Treating it as empty here would
  // overwrite whatever it holds, so both fail, and the raw value is unchanged afterwards.
  for (bool closed : {true, false}) {
    EXPECT_THAT(as_json(run(cmd::set_banner_closed("x", closed, store))).get<std::string>(),
                ::testing::StartsWith("error: user-settings-get-closed-banner-ids\n\nCaused by:\n"
                                      "    0: kv-store-get-deserialize key=closed_banner_ids\n"));
  }
  EXPECT_EQ(raw("closed_banner_ids"), R"({"a":1})");
}

}  // namespace
}  // namespace quenlo::features::usersettings::test
