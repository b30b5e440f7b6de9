// The dock-icon setting's toggle, as the tray starts it: each call flips the
// stored state with one event, and a policy the main thread cannot take is
// shown to the user with nothing stored.
#include "features/dockicon/dockicon.hpp"

#include <gtest/gtest.h>

#include "features/usersettings/settings.hpp"
#include "features/usersettings/usersettings_support.hpp"
#include "shell/app.hpp"
#include "shell/dock.hpp"
#include "support/eventually.hpp"

namespace quenlo::features::dockicon {
namespace {

using usersettings::test::json;

// Collects the setting-changed and error events in heard_, which the listeners fill and heard()
// empties, both under mutex_.
class DockIconTest : public usersettings::test::UserSettingsFixture {
 protected:
  DockIconTest() {
    app_.manage(dock_);
    for (const char* name : {"usersettings-dock-icon-changed", "quenlo-core-errors"})
      app_.listen(name, [this, name](const shell::Event& event) {
        std::lock_guard lock(mutex_);
        heard_.push_back({{"event", name}, {"payload", json::parse(event.text.str())}});
      });
  }
  json heard() {
    // Flushed before the lock is taken, because the listeners lock the same mutex, which is not
    // recursive.
    app_.flush_listeners();
    std::lock_guard lock(mutex_);
    // Hands out the events and leaves an empty array, so each check sees only what came since the
    // last one.
    return std::exchange(heard_, json::array());
  }

  std::shared_ptr<shell::Dock> dock_ = std::make_shared<shell::Dock>();
  std::mutex mutex_;
  json heard_ = json::array();
};

TEST_F(DockIconTest, TheToggleFlipsTheStateWithOneEventEachTime) {
  ASSERT_NO_FATAL_FAILURE(register_service_inputs());
  // Must live through the toggles: without a running main thread the policy is refused, as the
  // next test shows.
  usersettings::test::MainThread main;
  EXPECT_TRUE(run(get_show_dock_icon(app_)));

  run(toggle_dock_icon(app_));
  EXPECT_FALSE(run(get_show_dock_icon(app_)));
  // The stored key has the opposite sense: enabled false is saved as hide_dock true.
  EXPECT_EQ(raw("hide_dock"), "true");
  EXPECT_EQ(heard(), json::parse(R"([{"event": "usersettings-dock-icon-changed", "payload": {"enabled": false}}])"));
  // Polled, as the dock may change only after the toggle has returned.
  EXPECT_TRUE(test_support::eventually([&] { return dock_->hidden(); }, std::chrono::seconds(30)));

  run(toggle_dock_icon(app_));
  EXPECT_TRUE(run(get_show_dock_icon(app_)));
  EXPECT_EQ(heard(), json::parse(R"([{"event": "usersettings-dock-icon-changed", "payload": {"enabled": true}}])"));
  EXPECT_TRUE(test_support::eventually([&] { return !dock_->hidden(); }, std::chrono::seconds(30)));

  // The shown state again: nothing applied, stored or announced.
  const Result<bool> again = run(set_show_dock_icon(app_, true));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_TRUE(*again);
  EXPECT_EQ(heard(), json::array());
}

TEST_F(DockIconTest, APolicyTheMainThreadCannotTakeIsShownToTheUser) {
  ASSERT_NO_FATAL_FAILURE(register_service_inputs());
  // No main-thread loop: the hand-over is refused.
  run(toggle_dock_icon(app_));
  EXPECT_TRUE(run(get_show_dock_icon(app_)));
  // No value at all, rather than false: the refused policy left the setting unwritten, so the
  // default of shown still holds.
  EXPECT_EQ(raw("hide_dock"), std::nullopt);
  const json events = heard();
  ASSERT_EQ(events.size(), 1u) << events;
  EXPECT_EQ(events[0]["event"], "quenlo-core-errors");
  EXPECT_EQ(events[0]["payload"]["key"], "dock-icon-visibility-update-error");
  // The sentence for the user is followed by the id of the step that failed.
  EXPECT_EQ(events[0]["payload"]["details"],
            "Failed to update the Dock icon visibility. dock-icon-visibility-apply")
      << events;
  // The failure is also reported under its own id, apart from the event for the user.
  const auto ids = reported_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "dock-icon-visibility-set-error"), ids.end());
  EXPECT_FALSE(dock_->hidden());
}

}  // namespace
}  // namespace quenlo::features::dockicon
