// The window-event listener on the headless shell: the main window's status
// follows its events, and another window's close is only a usage event.
#include "features/windowevents/windowevents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "corvane/config/config.hpp"
#include "corvane/init/main_window_status.hpp"
#include "features/analytics/window_events_client.hpp"
#include "support/eventually.hpp"
#include "support/running_shell.hpp"

namespace quenlo::features::windowevents {
namespace {

using corvane::init::MainWindowSize;
using Kind = shell::WindowEvent::Kind;

class WindowEvents : public ::testing::Test {
 protected:
  WindowEvents() {
    app().manage(std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value()));
    app().manage(status_);
    app().manage<analytics::client::Client>(client_);
    install(app());
  }
  shell::headless::HeadlessApp& app() { return shell_.app(); }
  void event(const char* label, shell::WindowEvent e) { app().window_event(*app().get_window(label), e); }

  test_support::RunningShell shell_;
  std::shared_ptr<corvane::init::MainWindowStatusCell> status_ = std::make_shared<corvane::init::MainWindowStatusCell>();
  std::shared_ptr<analytics::test::WindowEventsClient> client_ =
      std::make_shared<analytics::test::WindowEventsClient>();
};

TEST_F(WindowEvents, TheStatusFollowsTheMainWindowOnlyWhileShown) {
  ASSERT_TRUE(app().create_window({.label = "main"}));
  ASSERT_TRUE(app().create_window({.label = "settings"}));

  // Hidden: a resize or a new scale does not make it shown.
  event("main", {.kind = Kind::Resized, .size = {900, 700}});
  event("main", {.kind = Kind::ScaleFactorChanged, .size = {900, 700}});
  EXPECT_EQ(status_->get(), std::nullopt);

  status_->set(MainWindowSize{880, 740});
  event("main", {.kind = Kind::Resized, .size = {900, 700}});
  EXPECT_EQ(status_->get(), (MainWindowSize{900, 700}));
  event("main", {.kind = Kind::ScaleFactorChanged, .size = {1000, 800}});
  EXPECT_EQ(status_->get(), (MainWindowSize{1000, 800}));
  // Another window's size is not the main window's.
  event("settings", {.kind = Kind::Resized, .size = {10, 10}});
  EXPECT_EQ(status_->get(), (MainWindowSize{1000, 800}));

  ASSERT_TRUE(app().get_window("settings")->close());
  EXPECT_EQ(status_->get(), (MainWindowSize{1000, 800}));
  ASSERT_TRUE(app().get_window("main")->close());
  EXPECT_EQ(status_->get(), std::nullopt);

  ASSERT_TRUE(test_support::eventually([&] { return client_->seen().size() >= 2; }, std::chrono::seconds(60)));
  auto seen = client_->seen();
  // Each event is captured by a task of its own: their order is not kept.
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(main "destroyed")", R"(settings "destroyed")"}));
}

}  // namespace
}  // namespace quenlo::features::windowevents
