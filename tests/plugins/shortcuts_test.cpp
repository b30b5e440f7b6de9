// The global-shortcut handler in process: which key events act, and what
// each of the three actions does, with a main window and a popover manager
// the test places.
#include "plugins/shortcuts/shortcuts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "features/popover/manager.hpp"
#include "features/usersettings/global_shortcuts.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/usersettings_support.hpp"
#include "runtime/main_thread.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::plugins::shortcuts {
namespace {

namespace us = features::usersettings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window that records being shown and focused on the main thread.
class RecordingWindow : public shell::Window {
 public:
  const std::string& label() const override { return label_; }
  shell::WindowState state() const override {
    shell::WindowState s;
    s.label = label_;
    s.shown = shown_;
    s.focused = focused_;
    return s;
  }
  Result<void> show() override {
    if (!runtime::is_main_thread()) return fail("off the main thread");
    shown_ = true;
    return {};
  }
  Result<void> hide() override { return {}; }
  Result<void> set_focus() override {
    if (!runtime::is_main_thread()) return fail("off the main thread");
    focused_ = true;
    return {};
  }
  Result<void> set_size(shell::WindowSize) override { return {}; }
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> navigate(std::string) override { return {}; }
  Result<void> request_user_attention() override { return {}; }
  Result<void> close() override { return {}; }

 private:
  std::string label_ = "main";
  std::atomic<bool> shown_{false};
  std::atomic<bool> focused_{false};
};

namespace pm = features::popover::manager;

// Counts the user's toggles that hide at once, the shortcut's form.
class CountingPopover : public pm::Manager {
 public:
  void show() override { ++shows; }
  void activate_with_target_size(pm::VisibilityChange change, pm::ShowOrigin origin, bool hide_immediately) override {
    if (change == pm::VisibilityChange::Toggled && origin == pm::ShowOrigin::User && hide_immediately) ++toggles;
  }
  void resize_to_target_size() override {}
  Result<pm::VisibilityState> get_visibility_state() const override { return pm::VisibilityState::Hidden; }
  std::atomic<int> shows{0};
  std::atomic<int> toggles{0};
};

class ShortcutHandler : public us::test::UserSettingsFixture {
 protected:
  void SetUp() override {
    register_service_inputs();
    app_.manage(us::service::Service::create(app_));
    app_.put_window(window_);
    main_window_ = app_.state().get<us::show_main_window_shortcut::RuntimeState>();
    popover_ = app_.state().get<us::show_popover_shortcut::RuntimeState>();
    toggle_ = app_.state().get<us::toggle_main_window_always_on_top_shortcut::RuntimeState>();
    main_thread_.emplace();
  }
  void TearDown() override { main_thread_.reset(); }

  // What was posted to the main thread before this call has run.
  void main_thread_passed() {
    auto nothing = [] {};
    ASSERT_TRUE(run(runtime::run_on_main_thread(std::move(nothing))));
  }
  bool always_on_top() { return run(store_.get(us::settings::main_window_always_on_top_enabled)); }

  const platform::Shortcut k_ = platform::parse_shortcut("ctrl+alt+k").value();
  const us::RegisteredShortcut registered_k_{k_.text(), k_.id()};
  std::shared_ptr<us::show_main_window_shortcut::RuntimeState> main_window_;
  std::shared_ptr<us::show_popover_shortcut::RuntimeState> popover_;
  std::shared_ptr<us::toggle_main_window_always_on_top_shortcut::RuntimeState> toggle_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::optional<us::test::MainThread> main_thread_;
};

// The three states name one combination (no service would let that happen):
// every check runs, in order, on a press only.
TEST_F(ShortcutHandler, APressActsForEveryMatchingActionAndAReleaseForNone) {
  main_window_->replace(registered_k_);
  popover_->replace(registered_k_);
  toggle_->replace(registered_k_);

  handle_shortcut_event(app_, k_, platform::ShortcutState::released);
  main_thread_passed();
  EXPECT_FALSE(window_->state().shown);
  EXPECT_THAT(reported_ids(), IsEmpty());

  handle_shortcut_event(app_, k_, platform::ShortcutState::pressed);
  main_thread_passed();
  EXPECT_TRUE(window_->state().shown);
  EXPECT_TRUE(window_->state().focused);
  EXPECT_THAT(reported_ids(), ElementsAre("global-shortcut-popover-toggle-error"));
  EXPECT_TRUE(test_support::eventually([&] { return always_on_top(); }, test_support::default_timeout));
}

TEST_F(ShortcutHandler, EachActionActsOnlyOnItsOwnShortcut) {
  const platform::Shortcut j = platform::parse_shortcut("ctrl+alt+j").value();
  popover_->replace(us::RegisteredShortcut{j.text(), j.id()});
  auto popover_manager = std::make_shared<CountingPopover>();
  app_.manage<features::popover::manager::Manager>(popover_manager);

  // No action holds K: nothing happens.
  handle_shortcut_event(app_, k_, platform::ShortcutState::pressed);
  // J is the popover's: the registered manager toggles, nothing is reported.
  handle_shortcut_event(app_, j, platform::ShortcutState::pressed);
  main_thread_passed();
  EXPECT_FALSE(window_->state().shown);
  EXPECT_EQ(popover_manager->toggles.load(), 1);
  EXPECT_EQ(popover_manager->shows.load(), 0);
  EXPECT_THAT(reported_ids(), IsEmpty());
  EXPECT_FALSE(always_on_top());
}

}  // namespace
}  // namespace quenlo::plugins::shortcuts
