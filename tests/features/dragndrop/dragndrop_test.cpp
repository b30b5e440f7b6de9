// The drag-and-drop manager over a monitor the test drives: which drags it
// tells as files, the counts it keeps, every release's DragEnded, and the
// page's command that sets the count again.
#include "features/dragndrop/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "runtime/test_support.hpp"  // block_on
#include "shell/app.hpp"
#include "support/running_shell.hpp"

namespace quenlo::features::dragndrop {
namespace {

using runtime::test::block_on;

class FakeMonitor final : public platform::InputMonitor {
 public:
  std::int64_t change_count() const override { return count.load(); }
  void stop() override { stopped = true; }
  std::atomic<std::int64_t> count{0};
  std::atomic<bool> stopped{false};
};

struct Monitors {
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  platform::InputMonitorHandlers handlers;
  Manager::MonitorStarter starter() {
    return [this](platform::InputMonitorHandlers h) -> Result<std::shared_ptr<platform::InputMonitor>> {
      handlers = std::move(h);
      return std::shared_ptr<platform::InputMonitor>(monitor);
    };
  }
};

// The next message, as text: "files <alt>" or "ended".
std::string next(runtime::Runtime& rt, runtime::Receiver<DragndropMessage>& messages) {
  std::optional<DragndropMessage> message = block_on(rt, messages.recv());
  if (!message) return "closed";
  if (const auto* files = std::get_if<FilesDragged>(&*message))
    return std::string("files ") + (files->option_held ? "alt" : "-") + (files->paths.empty() ? "" : " paths");
  return "ended";
}

TEST(DragndropManager, TellsEachDragOfFilesOnceAndEveryRelease) {
  test_support::RunningShell running;
  Monitors monitors;
  monitors.monitor->count = 5;
  running.run([&] {
    auto manager = Manager::create(running.app(), monitors.starter());
    auto messages = manager->subscribe();
    EXPECT_FALSE(manager->is_active());
    ASSERT_TRUE(manager->activate());
    EXPECT_TRUE(manager->is_active());
    EXPECT_EQ(manager->current_change_count(), 5);
    EXPECT_EQ(manager->empty_change_count(), 0);

    // The monitor's own thread calls the handlers.
    const auto drag = [&](std::int64_t count, bool files, bool alt) {
      monitors.monitor->count = count;
      monitors.handlers.drag({.change_count = count, .has_files = files, .alt_held = alt});
    };
    drag(6, true, true);
    EXPECT_EQ(next(running.rt(), messages), "files alt");
    EXPECT_EQ(manager->current_change_count(), 6);
    // The same drag again: already told.
    drag(6, true, false);
    // A drag without files: its count is the empty one; nothing is told.
    drag(7, false, false);
    EXPECT_EQ(manager->current_change_count(), 7);
    EXPECT_EQ(manager->empty_change_count(), 7);
    // Its files showed up later: told now, and the empty count is cleared.
    drag(7, true, false);
    EXPECT_EQ(next(running.rt(), messages), "files -");
    EXPECT_EQ(manager->empty_change_count(), 0);

    // Every release, also of a plain click, ends a drag; a press only
    // takes the count as seen.
    monitors.monitor->count = 9;
    monitors.handlers.left_button_pressed();
    EXPECT_EQ(manager->current_change_count(), 9);
    monitors.handlers.left_button_released();
    monitors.handlers.left_button_released();
    EXPECT_EQ(next(running.rt(), messages), "ended");
    EXPECT_EQ(next(running.rt(), messages), "ended");
    // Seen at the press: the drag that began with it is not told.
    drag(9, true, false);
    drag(10, true, false);
    EXPECT_EQ(next(running.rt(), messages), "files -");

    // A new subscriber takes over; the first one's channel closes.
    auto second = manager->subscribe();
    EXPECT_EQ(next(running.rt(), messages), "closed");
    monitors.handlers.left_button_released();
    EXPECT_EQ(next(running.rt(), second), "ended");

    // Stopped, the counts stay; stopping twice is an error.
    ASSERT_TRUE(manager->deactivate());
    EXPECT_TRUE(monitors.monitor->stopped);
    EXPECT_FALSE(manager->is_active());
    EXPECT_EQ(manager->current_change_count(), 10);
    auto again = manager->deactivate();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "macos-dragndrop manager state remove-monitor-error");
  });
}

TEST(DragndropManager, WithoutAMonitorActivationFailsAndSaysSoOnce) {
  test_support::RunningShell running;
  std::vector<std::string> reports;
  std::mutex mutex;
  running.app().set_report_sink([&](std::string_view id, const Error& error, const nlohmann::json*) {
    std::lock_guard lock(mutex);
    reports.push_back(std::string(id) + " " + error.message());
  });
  running.run([&] {
    const Manager::MonitorStarter none = [](platform::InputMonitorHandlers) -> Result<std::shared_ptr<platform::InputMonitor>> {
      return fail("input-monitor-unavailable without a display (DISPLAY is not set)");
    };
    auto manager = Manager::create(running.app(), none);
    for (int i = 0; i < 2; ++i) {
      auto activated = manager->activate();
      ASSERT_FALSE(activated);
      EXPECT_EQ(activated.error().chain().front(), "macos-dragndrop manager state set-monitor-error");
    }
    EXPECT_FALSE(manager->is_active());
    // The page's command still works on the counts it has.
    EXPECT_TRUE(manager->sync_current_change_count());
  });
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports.front(), "dragndrop-input-monitor-unavailable macos-dragndrop manager state set-monitor-error");
}

TEST(DragndropCommand, AnswersNullWithOrWithoutAManager) {
  test_support::RunningShell running;
  Monitors monitors;
  running.run([&] {
    shell::App& app = running.app();
    // Never made: nothing to do.
    EXPECT_TRUE(block_on(running.rt(), commands::sync_current_change_count(app)));

    auto manager = Manager::create(app, monitors.starter());
    ASSERT_TRUE(manager->activate());
    app.manage(manager);
    monitors.monitor->count = 3;
    monitors.handlers.drag({.change_count = 3, .has_files = false, .alt_held = false});
    EXPECT_EQ(manager->empty_change_count(), 3);
    EXPECT_TRUE(block_on(running.rt(), commands::sync_current_change_count(app)));
    EXPECT_EQ(manager->current_change_count(), 3);
    EXPECT_EQ(manager->empty_change_count(), 0);
  });
}

}  // namespace
}  // namespace quenlo::features::dragndrop
