// Completion notifications through the real binary on a desktop of the
// test's own, inside a private session whose notification server is the
// test's too: the mode the set command stores as the server is there,
// absent or mute, and the one notification a finished batch posts.
#include <gtest/gtest.h>

#include "e2e/dbus_monitor.hpp"
#include "e2e/desktop_env.hpp"
#include "e2e/main_road.hpp"
#include "platform/fake_notifications.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeNotifications;

constexpr std::string_view kChanged = "usersettings-notifications-on-complete-changed";

// The program on the GTK shell, on a desktop of the test's own.
struct OnDesktop {
  // Members are destroyed in reverse order, so the road goes first and the X server it was started
  // on outlives it.
  test::XServer x{test::WindowManager::openbox};
  MainRoad road;

  // A failed ASSERT leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop their own test as well.
  void start() {
    ASSERT_TRUE(x.ready()) << x.error();
    road.home.args.clear();
    road.start(std::nullopt, QUENLO_MAINROAD_FIXTURES, true, desktop_env(x));
    ASSERT_TRUE(road.client);
  }
};

// The steps build on each other: the mode has to be "afterFiveSeconds" before the server goes
// away, or the later fall back to "never" would not show as a change.
TEST(MediaNotificationsE2e, TheSetModeStoresWhatTheServerAllows) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  OnDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.start());
  MainRoad& road = desktop.road;
  auto& client = road.client;

  auto first = client->call("feature_medianotifications_get_mode");
  ASSERT_TRUE(first && first->ok) << (first ? first->text : first.error().render());
  EXPECT_EQ(first->value, "never");

  {
    // The block bounds the server's life: its closing brace destroys the server, which is how the
    // next step comes to find none.
    FakeNotifications server;
    ASSERT_TRUE(server.ready()) << server.error();
    auto set = client->call("feature_medianotifications_set_mode", {{"mode", "afterFiveSeconds"}});
    ASSERT_TRUE(set && set->ok) << (set ? set->text : set.error().render());
    EXPECT_EQ(set->value, "afterFiveSeconds");
    // This change event is taken off here, so that the wait after the refused call meets the event
    // of that call.
    auto event = client->wait_event(kChanged);
    ASSERT_TRUE(event) << event.error().render();
    EXPECT_EQ(*event, json({{"mode", "afterFiveSeconds"}}));
  }

  // Nobody serves notifications now.
  auto refused = client->call("feature_medianotifications_set_mode", {{"mode", "always"}});
  ASSERT_TRUE(refused && refused->ok) << (refused ? refused->text : refused.error().render());
  EXPECT_EQ(refused->value, "never");
  auto event = client->wait_event(kChanged);
  ASSERT_TRUE(event) << event.error().render();
  EXPECT_EQ(*event, json({{"mode", "never"}}));
  auto stored = client->call("feature_medianotifications_get_mode");
  ASSERT_TRUE(stored && stored->ok);
  EXPECT_EQ(stored->value, "never");

  {
    // A server that is present but mute is a different case from an absent one: here the set call
    // fails instead of falling back to "never".
    FakeNotifications mute(true);
    ASSERT_TRUE(mute.ready()) << mute.error();
    auto unanswered = client->call("feature_medianotifications_set_mode", {{"mode", "always"}});
    ASSERT_TRUE(unanswered) << unanswered.error().render();
    EXPECT_FALSE(unanswered->ok);
    EXPECT_TRUE(unanswered->error().starts_with("completion-notification-macos-settings")) << unanswered->text;
  }

  // The mute server is gone by now, and an unknown mode is still refused by its own name, not
  // answered with "never" as "always" was.
  auto bad = client->call("feature_medianotifications_set_mode", {{"mode", "yes"}});
  ASSERT_TRUE(bad) << bad.error().render();
  EXPECT_FALSE(bad->ok);
  EXPECT_NE(bad->error().find("unknown variant `yes`"), std::string::npos) << bad->text;
  road.stop();
}

// Sets the mode while `server` answers.
void set_always(MainRoad& road) {
  // Needs a server that answers, otherwise the call still succeeds but stores "never". The check
  // of the value stops the caller before it runs a batch that would post nothing.
  auto set = road.client->call("feature_medianotifications_set_mode", {{"mode", "always"}});
  ASSERT_TRUE(set && set->ok) << (set ? set->text : set.error().render());
  ASSERT_EQ(set->value, "always");
}

// Processes three copies of the clip, the second with an output name that
// may not be made, so that it fails.
void run_batch_of_three_with_one_failed(MainRoad& road) {
  auto& client = road.client;
  const fs::path second = road.clips / "second.mp4";
  const fs::path third = road.clips / "third.mp4";
  fs::copy_file(road.clip, second);
  fs::copy_file(road.clip, third);
  const json files = json::array({{{"absolutePath", road.clip.string()}},
                                  {{"absolutePath", second.string()}},
                                  {{"absolutePath", third.string()}}});
  // JUST_ADD leaves the files unstarted, which gives time to rename the second one before the
  // trigger below.
  auto added = client->call("feature_mf_handle_files",
                            {{"files", files}, {"source", {{"type", "APP_MENU"}}}, {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added && added->ok) << (added ? added->text : added.error().render());
  std::string bad;
  // The program chooses the ids, so the second file is found by its input path, reading list
  // events until one shows it.
  while (bad.empty()) {
    auto event = client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << road.process->stderr_text();
    // The list needs a name of its own: items() refers to the json it is called on, and a
    // temporary would be gone before the loop body ran.
    const json listed = files_of(*event);
    for (const auto& [id, file] : listed.items())
      if (file.at("inputPath") == second.string()) bad = id;
  }
  // The slash makes the name unusable, yet setting it succeeds. The refusal comes when the file is
  // processed, which yields two processed and one failed.
  const json name{{"fileId", bad}, {"params", {{"type", "specificName"}, {"name", "a/b"}}}};
  auto named = client->call("feature_mf_set_file_output_filename", name);
  ASSERT_TRUE(named && named->ok) << (named ? named->text : named.error().render());
  auto triggered = client->call("feature_mf_trigger_processing", json::object());
  ASSERT_TRUE(triggered && triggered->ok) << (triggered ? triggered->text : triggered.error().render());
}

// The session bus's Notify calls.
struct NotifyMonitor : DbusMonitor {
  void start() { DbusMonitor::start("type='method_call',interface='org.freedesktop.Notifications',member='Notify'"); }
  // The newline ties the match to the end of the line, so a longer member name that begins with
  // Notify is not counted.
  std::size_t notify_calls() const { return count_of(text(), "member=Notify\n"); }
};

TEST(MediaNotificationsE2e, ABatchOfThreeWithOneFailedPostsOneNotification) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  FakeNotifications server;
  ASSERT_TRUE(server.ready()) << server.error();
  // The monitor runs before the program starts, so no Notify call can slip by uncounted.
  NotifyMonitor monitor;
  ASSERT_NO_FATAL_FAILURE(monitor.start());
  OnDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.start());
  MainRoad& road = desktop.road;
  ASSERT_NO_FATAL_FAILURE(set_always(road));
  ASSERT_NO_FATAL_FAILURE(run_batch_of_three_with_one_failed(road));

  ASSERT_TRUE(test_support::eventually([&] { return !server.calls().empty(); }, test_support::default_timeout))
      << road.process->stderr_text();
  // Whatever the batch still emits after its end is no new batch.
  auto again = road.client->call("feature_medianotifications_get_mode");
  ASSERT_TRUE(again && again->ok);
  // The monitor's text may lag behind what the server has recorded, so the exact count waits until
  // the first call shows up.
  ASSERT_TRUE(test_support::eventually([&] { return monitor.notify_calls() > 0; }, test_support::default_timeout))
      << monitor.text();
  EXPECT_EQ(monitor.notify_calls(), 1u) << monitor.text();
  EXPECT_NE(monitor.text().find("string \"Done with errors\""), std::string::npos) << monitor.text();
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Quenlo");
  EXPECT_EQ(calls[0].summary, "Done with errors");
  // Both numbers sit between the Unicode marks first strong isolate (2068) and pop directional
  // isolate (2069). They are invisible: the text reads "2 processed, 1 failed."
  EXPECT_EQ(calls[0].body, "\u2068" "2\u2069 processed, \u2068" "1\u2069 failed.");
  EXPECT_EQ(calls[0].hints.size(), 3u);
  EXPECT_EQ(calls[0].hints.at("desktop-entry"), "com.quenlo");
  EXPECT_EQ(calls[0].hints.at("x-quenlo-thread"), "quenlo.processing-complete");
  // The request id is matched by its beginning alone, since the rest is not fixed here.
  EXPECT_TRUE(calls[0].hints.at("x-quenlo-request-id").starts_with("completion-notification-"));
  EXPECT_FALSE(calls[0].hints.contains("sound-name"));
  road.stop();
}

TEST(MediaNotificationsE2e, AServerThatNeverAnswersIsReportedOnceAndGetsNoNotify) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  OnDesktop desktop;
  ASSERT_NO_FATAL_FAILURE(desktop.start());
  MainRoad& road = desktop.road;
  {
    // Storing "always" takes a server that answers. It has to be gone before the mute one starts,
    // as a bus name has one owner at a time.
    FakeNotifications server;
    ASSERT_TRUE(server.ready()) << server.error();
    ASSERT_NO_FATAL_FAILURE(set_always(road));
  }
  FakeNotifications mute(true);
  ASSERT_TRUE(mute.ready()) << mute.error();
  ASSERT_NO_FATAL_FAILURE(run_batch_of_three_with_one_failed(road));
  constexpr std::string_view kReport = "ERROR completion-notification-update-error: ";
  ASSERT_TRUE(road.process->wait_for_stderr(std::string(kReport))) << road.process->stderr_text();
  // One more answered call gives a second report the chance to reach stderr before the reports are
  // counted.
  auto again = road.client->call("feature_medianotifications_get_mode");
  ASSERT_TRUE(again && again->ok);
  EXPECT_EQ(count_of(road.process->stderr_text(), kReport), 1u) << road.process->stderr_text();
  // The question went unanswered: nothing was posted after it.
  EXPECT_EQ(mute.received(), 1u);
  EXPECT_TRUE(mute.calls().empty());
  road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
