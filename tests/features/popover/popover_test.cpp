// The popover on a test clock: where the panel goes, what a request does to
// it, the manager's states with the show's verification, the rules that
// show and hide it by themselves, the observers' switch and the setting's
// put-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "corvane/init/mouse_events_mediator.hpp"
#include "features/dragndrop/manager.hpp"
#include "features/mf/status.hpp"
#include "features/popover/auto_hide.hpp"
#include "features/popover/commands.hpp"
#include "features/popover/observers.hpp"
#include "features/popover/panel_manager.hpp"
#include "features/popover/visibility.hpp"
#include "features/popover/window.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/usersettings_support.hpp"
#include "platform/input_monitor.hpp"
#include "shell/tray.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::features::popover {
namespace {

using manager::ShowOrigin;
using manager::VisibilityChange;
using manager::VisibilityState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- placement

TEST(PopoverPlacement, UnderTheItemInsideTheWorkArea) {
  const shell::Monitor left{{0, 0, 1280, 900}, {0, 0, 1280, 870}};  // a bottom panel of 30
  const shell::Monitor right{{1280, 0, 1024, 768}, {1280, 24, 1024, 744}};
  const std::vector<shell::Monitor> both{left, right};
  struct Case {
    const char* name;
    std::optional<shell::TrayRect> item;
    std::optional<shell::WindowPosition> pointer;
    std::vector<shell::Monitor> monitors;
    shell::WindowPosition expected;
  };
  // With this panel the furthest left edge that fits is 1280 - 234 = 1046 on the first monitor and
  // 2304 - 234 = 2070 on the second.
  const shell::WindowSize panel{234, 126};
  // The panel goes 2 below the item's bottom edge: 0 + 24 + 2 = 26 for the icon. Where that would
  // leave the work area it goes above: 860 - 2 - 126 = 732. The result is then held inside the
  // work area, so an item at 880, which gives 752, ends at 870 - 126 = 744, and one on the second
  // monitor stops at x 2070.
  const Case cases[] = {
      {"activate point", shell::TrayRect{500, 30, 0, 0}, std::nullopt, both, {500, 32}},
      {"icon rectangle", shell::TrayRect{600, 0, 24, 24}, std::nullopt, both, {600, 26}},
      {"right edge", shell::TrayRect{1270, 10, 0, 0}, std::nullopt, both, {1046, 12}},
      {"bottom tray: above, inside", shell::TrayRect{100, 880, 24, 20}, std::nullopt, both, {100, 744}},
      {"bottom tray: above", shell::TrayRect{100, 860, 24, 10}, std::nullopt, both, {100, 732}},
      {"second monitor", shell::TrayRect{2200, 0, 22, 22}, std::nullopt, both, {2070, 24}},
      {"no item: pointer's monitor, top right", std::nullopt, shell::WindowPosition{1500, 300}, both, {2070, 26}},
      {"no item, no pointer: the first", std::nullopt, std::nullopt, both, {1046, 2}},
      {"no monitors", shell::TrayRect{500, 30, 0, 0}, std::nullopt, {}, {500, 32}},
  };
  // Without an item the panel goes to the top right of a work area, 2 below its top: 24 + 2 = 26
  // on the pointer's monitor. Without monitors there is nothing to hold it inside, and the place
  // under the item stands as it is.
  for (const auto& c : cases)
    EXPECT_EQ(window::position_under_tray(c.item, 2.0, panel, c.monitors, c.pointer), c.expected) << c.name;
}

TEST(PopoverPlacement, ScreenNumberIsTheMonitorOfTheCentre) {
  const std::vector<shell::Monitor> both{{{0, 0, 1280, 900}, {0, 0, 1280, 900}},
                                         {{1280, 0, 1024, 768}, {1280, 0, 1024, 768}}};
  EXPECT_EQ(window::screen_number({10, 10, 234, 126}, both).value(), 0u);
  // The centre decides, not the left edge: 1200 + 117 = 1317 is past the border at 1280.
  EXPECT_EQ(window::screen_number({1200, 10, 234, 126}, both).value(), 1u);  // mostly on the second
  EXPECT_EQ(window::screen_number({5000, 5000, 1, 1}, both).value(), 1u);    // off screen: the nearest
  // An empty monitor list is an error, not screen 0, so a caller can tell the two apart.
  auto none = window::screen_number({0, 0, 1, 1}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "screen-number-no-monitor");
}

// ---------------------------------------------------------------- decisions

TEST(PopoverDecision, EachChangeOnEachPanel) {
  using visibility::Outcome;
  // shown and effectively_visible are separate because a panel can still be mapped while it is
  // faded out. Showing goes by the second, a plain hide by either.
  struct Case {
    VisibilityChange change;
    bool shown, effectively_visible, hide_immediately, same_screen;
    Outcome expected;
  };
  // With hide_immediately off, a request for a visible panel on another screen brings the panel
  // over instead of hiding it. The two Toggled rows that differ only in same_screen show this:
  // Hide on the same screen, MoveUnderTray on another.
  const Case cases[] = {
      {VisibilityChange::Visible, false, false, true, true, Outcome::Show},
      {VisibilityChange::Visible, true, false, true, true, Outcome::Show},  // faded out counts as hidden
      {VisibilityChange::Visible, true, true, true, true, Outcome::Resize},
      {VisibilityChange::Hidden, false, false, true, true, Outcome::Resize},
      {VisibilityChange::Hidden, true, false, true, true, Outcome::Hide},  // mapped: a fade-out still runs
      {VisibilityChange::Hidden, true, true, false, false, Outcome::MoveUnderTray},
      {VisibilityChange::Toggled, false, false, false, false, Outcome::Show},
      {VisibilityChange::Toggled, true, true, true, false, Outcome::Hide},
      {VisibilityChange::Toggled, true, true, false, true, Outcome::Hide},
      {VisibilityChange::Toggled, true, true, false, false, Outcome::MoveUnderTray},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // The screen comparison is passed as a callback, so decide can leave it out; the counter shows
    // whether it was called.
    const auto got = visibility::decide(c.change, c.shown, c.effectively_visible, c.hide_immediately, [&] {
      ++asked;
      return c.same_screen;
    });
    EXPECT_EQ(got, c.expected) << int(c.change) << c.shown << c.effectively_visible << c.hide_immediately;
    // Screens are compared only where the request asks for it.
    if (c.hide_immediately) {
      EXPECT_EQ(asked, 0);
    }
  }
}

// ---------------------------------------------------------------- fixtures

// Timers that run when the test says so, on the test's thread.
class ManualClock final : public clock::Clock {
 public:
  // The timer handle and the clock's record are one object, so a cancel through the handle is seen
  // by the next search in advance().
  struct Entry : clock::Timer {
    // A point on the test clock, which starts at 0, not the delay that was asked for.
    std::chrono::milliseconds due;
    // Emptied when the timer has been taken to run. An empty function therefore marks a timer as
    // spent.
    std::function<void()> f;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };
  // Only records the timer. Even a delay of 0 waits for the next advance(), so nothing runs inside
  // the call that arms it.
  std::shared_ptr<clock::Timer> after(std::chrono::milliseconds delay, std::function<void()> f) override {
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<Entry>();
    entry->due = now_ + delay;
    entry->f = std::move(f);
    entries_.push_back(entry);
    return entry;
  }
  // Runs what falls due, in time order, the callbacks' own timers included.
  void advance(std::chrono::milliseconds by) {
    // The end is fixed before any callback runs. Timers armed on the way run in this call only if
    // they fall due by then.
    std::chrono::milliseconds until;
    {
      std::lock_guard lock(mutex_);
      until = now_ + by;
    }
    while (true) {
      std::shared_ptr<Entry> next;
      {
        std::lock_guard lock(mutex_);
        // The list is searched afresh after each callback, so a timer cancelled by an earlier one
        // is passed over and a new one is found. The strict comparison lets the timer armed first
        // win when two are due at the same time.
        for (const auto& e : entries_)
          if (!e->cancelled && e->f && e->due <= until && (!next || e->due < next->due)) next = e;
        if (!next) {
          // Time moves to the end even if no timer was due there. Otherwise 4999 ms followed by 1
          // ms would not add up to 5000.
          now_ = until;
          return;
        }
        // The clock stands at the timer's own due time while its callback runs, so delays armed
        // there count from that moment. In an advance of 10 s, a timer at 1 s that arms another
        // for 2 s sees it run at 3 s, in the same call.
        now_ = next->due;
      }
      // Taken out before the call, so the timer cannot run twice, and called without the lock: a
      // callback may arm a timer, and after() would wait forever for a mutex this thread already
      // holds.
      auto f = std::move(next->f);
      next->f = nullptr;
      f();
    }
  }
  // Counts timers that can still run. Spent and cancelled ones stay in the list but are left out,
  // so 0 means that no later advance() will do anything by itself.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += (!e->cancelled && e->f) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

// The panel as the headless shell keeps it; it can refuse to appear.
class FakePanel final : public shell::Window {
 public:
  explicit FakePanel(shell::WindowSize size) {
    state_.label = "popover";
    state_.size = size;
    // Starts faded out, so an opacity of 1.0 seen after a show was set by the code under test.
    state_.opacity = 0.0;
  }
  // Needs no lock, as the label is set in the constructor and not changed afterwards.
  const std::string& label() const override { return state_.label; }
  shell::WindowState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  Result<void> show() override {
    std::lock_guard lock(mutex_);
    // A refusal still answers success. The caller gets no error and can learn of it only by
    // reading state(), which is what the show's verification has to do.
    if (!refuses_show) state_.shown = true;
    return {};
  }
  Result<void> hide() override { return change([](shell::WindowState& s) { s.shown = false; }); }
  Result<void> set_focus() override { return {}; }
  Result<void> set_size(shell::WindowSize size) override {
    sizes.push_back(size);
    return change([size](shell::WindowState& s) { s.size = size; });
  }
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> navigate(std::string) override { return {}; }
  Result<void> request_user_attention() override { return {}; }
  Result<void> close() override { return {}; }
  Result<void> set_position(shell::WindowPosition p) override {
    return change([p](shell::WindowState& s) { s.position = p; });
  }
  Result<void> set_opacity(double o) override { return change([o](shell::WindowState& s) { s.opacity = o; }); }
  // No time passes: the end values are set at once and done runs before this returns. A fade-out
  // has therefore finished by the time the main thread's work is through, and no test has to wait
  // for it.
  Result<void> animate(shell::WindowAnimation a, std::function<void()> done) override {
    if (a.opacity) TRY(set_opacity(*a.opacity));
    if (a.size) TRY(set_size(*a.size));
    if (done) done();
    return {};
  }
  std::atomic<bool> refuses_show{false};
  std::vector<shell::WindowSize> sizes;  // main thread only

 private:
  // Runs f on the state under the lock. f must not call back into the panel, since the mutex is
  // not recursive.
  template <class F>
  Result<void> change(F f) {
    std::lock_guard lock(mutex_);
    f(state_);
    return {};
  }
  mutable std::mutex mutex_;
  shell::WindowState state_;
};

// A PanelManager and its observers wired to a manual clock, a fake panel and plain flags for the
// files. Tests change the flags and settings_, cause an event, let the main thread pass, then read
// the state and the panel. The manager's state and the panel's own shown flag are separate, so
// tests check or reset both.
class PopoverFixture : public usersettings::test::UserSettingsFixture {
 protected:
  void SetUp() override {
    register_service_inputs();
    app_.manage(usersettings::service::Service::create(app_));
    // Ids are kept for each report, payloads only where there is one, so the two lists need not
    // have the same length.
    app_.set_report_sink([this](std::string_view id, const Error&, const nlohmann::json* payload) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(id);
      if (payload) payloads_.push_back(*payload);
    });
    app_.manage(tray_);
    ASSERT_TRUE(tray_->build("main", {}, "Quenlo", {}, nullptr, nullptr));
    // Gives the tray an item at 500, 30 with no size, from which the panel's expected position
    // 500, 32 follows.
    tray_->clicked(shell::TrayRect{500, 30, 0, 0});
    app_.put_window(panel_);
    // The manager asks one question in two forms: with only_busy it gets the busy flag, otherwise
    // the flag for popover files in general. Both are read at each call, so a test can change them
    // between events.
    manager_ = manager::PanelManager::create(app_, clock_, [this](bool only_busy) -> Result<bool> {
      return only_busy ? busy_files_.load() : popover_files_.load();
    });
    app_.manage(manager_);
    // The same object, managed under its interface type as well, so that a lookup by either type
    // finds it.
    app_.manage(std::static_pointer_cast<manager::Manager>(manager_));
    // The observers get a function, not a copy of the settings, so what a test writes to settings_
    // later still counts.
    observers_ = std::make_shared<observers::Observers>(app_, manager_, [this] { return settings_now(this); });
    app_.manage(observers_);
  }

  // The fixture comes in as a parameter because a coroutine keeps its parameters in its own frame.
  // The captures of a lambda coroutine stay in the lambda object, which may be gone when the body
  // resumes.
  static runtime::Task<auto_hide::Settings> settings_now(PopoverFixture* self) { co_return self->settings_; }

  // Lets the main thread run what was posted to it.
  void main_passed() { ASSERT_TRUE(runtime::run_on_main_thread_blocking([] {})); }
  VisibilityState state() const { return manager_->get_visibility_state().value(); }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Keeps every "global-dragndrop-state" the web UI is sent from now on.
  void hear_drag_states() {
    app_.listen(observers::kGlobalDragndropStateEvent, [this](const shell::Event& e) {
      std::lock_guard lock(mutex_);
      drag_states_.push_back(e.text.str());
    });
  }
  std::vector<std::string> drag_states() {
    std::lock_guard lock(mutex_);
    return drag_states_;
  }
  void toggle_by_shortcut() {
    manager::toggle_from_app(app_, true);
    // The toggle posts its work to the main thread; without this wait a test could read the state
    // from before it.
    main_passed();
  }
  // One rule, as the observers run it, and what it posted.
  void event(auto_hide::VisibilityEvent e) {
    auto_hide::apply(e, *manager_, settings_);
    main_passed();
  }

  usersettings::test::MainThread main_thread_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<shell::Tray> tray_ = std::make_shared<shell::Tray>(app_);
  std::shared_ptr<FakePanel> panel_ = std::make_shared<FakePanel>(shell::WindowSize{234, 126});
  std::shared_ptr<manager::PanelManager> manager_;
  std::shared_ptr<observers::Observers> observers_;
  // The two file flags are atomic because the test sets them while the manager's callback may read
  // them on another thread.
  std::atomic<bool> popover_files_{false};
  std::atomic<bool> busy_files_{false};
  auto_hide::Settings settings_;
  // Held by the report sink and the drag-state listener while they append, as they may run on
  // other threads than the test's.
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<std::string> drag_states_;
  std::vector<nlohmann::json> payloads_;
};

// ---------------------------------------------------------------- the manager

TEST_F(PopoverFixture, TheShortcutTwiceShowsForTheUserThenHides) {
  toggle_by_shortcut();
  EXPECT_EQ(state(), VisibilityState::UserShown);
  EXPECT_TRUE(panel_->state().shown);
  EXPECT_EQ(panel_->state().opacity, 1.0);
  // The tray item's 30 with no height, plus the gap of 2.
  EXPECT_EQ(panel_->state().position, (shell::WindowPosition{500, 32}));
  toggle_by_shortcut();
  EXPECT_EQ(state(), VisibilityState::Hidden);
  EXPECT_FALSE(panel_->state().shown);
  EXPECT_THAT(reports(), IsEmpty());
}

// The decision for Hidden on a panel that is not shown is Resize. With popover files the height
// goes from 126 to 156 while the panel stays out of sight, so it has the right size when it is
// next shown.
TEST_F(PopoverFixture, HidingAHiddenPanelOnlySizesItAndAnswersNull) {
  popover_files_ = true;
  auto answer = run(commands::feature_popover_hide_window(app_));
  ASSERT_TRUE(answer);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::Hidden);
  EXPECT_FALSE(panel_->state().shown);
  EXPECT_EQ(panel_->state().size, (shell::WindowSize{234, 156}));
}

TEST_F(PopoverFixture, AnAutomationShowIsRequestedAndGrowsForPopoverFiles) {
  popover_files_ = true;
  manager_->show();
  main_passed();
  EXPECT_EQ(state(), VisibilityState::Requested);
  EXPECT_EQ(panel_->state().size, (shell::WindowSize{234, 126}));  // shown empty first
  // The verification has two steps, the resize and then the check. Each gets its own advance here,
  // so the size can be seen in between, and the main thread passes after each because the steps
  // may post work to it.
  clock_->advance(manager::kVerifyResizeAfter);
  main_passed();
  EXPECT_EQ(panel_->state().size, (shell::WindowSize{234, 156}));
  clock_->advance(manager::kVerifyCheckAfter);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::Requested);
  EXPECT_EQ(clock_->pending(), 0u);  // visible: no second show
  EXPECT_THAT(reports(), IsEmpty());
}

// Two rounds of verification: the first failure leads to a silent second show, the second to a
// report and the Hidden state. Without that last step the manager would go on claiming a panel
// that nobody can see.
TEST_F(PopoverFixture, APanelThatNeverAppearsIsShownOnceMoreThenGivenUp) {
  panel_->refuses_show = true;
  manager_->show();
  main_passed();
  // One advance covers a whole round, since timers armed by the first step run within it.
  clock_->advance(manager::kVerifyResizeAfter + manager::kVerifyCheckAfter);
  main_passed();
  EXPECT_THAT(reports(), IsEmpty());  // the one retry
  EXPECT_EQ(state(), VisibilityState::Requested);
  clock_->advance(manager::kVerifyResizeAfter + manager::kVerifyCheckAfter);
  main_passed();
  EXPECT_THAT(reports(), ElementsAre("processing-popover-show-verification-failed"));
  ASSERT_EQ(payloads_.size(), 1u);
  // The alpha is 1.0 because the show set the opacity although the panel refused to appear. It is
  // the missing window that makes effectively_visible false. Comparing parsed JSON leaves the
  // order of the keys out of it.
  EXPECT_EQ(payloads_[0], nlohmann::json::parse(R"({"panel_visible": false, "window_visible": false,
    "window_alpha": 1.0, "hides_on_deactivate": false, "app_active": false, "effectively_visible": false})"));
  EXPECT_EQ(state(), VisibilityState::Hidden);
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(PopoverFixture, AUserToggleDuringTheVerificationEndsIt) {
  panel_->refuses_show = true;
  manager_->show();
  main_passed();
  // The panel can appear again before the toggle, so the user's show succeeds while the
  // automation's check is still outstanding.
  panel_->refuses_show = false;
  toggle_by_shortcut();  // not effectively visible: shown for the user
  EXPECT_EQ(state(), VisibilityState::UserShown);
  // Far enough for an outstanding check to have run. Had it survived the toggle, it could show the
  // panel again or take the user's state away.
  clock_->advance(10s);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::UserShown);
  EXPECT_THAT(reports(), IsEmpty());
}

// ---------------------------------------------------------------- the rules

TEST_F(PopoverFixture, ADragShowsThePanelAndItsEndHidesItAfterTheTimeout) {
  event(auto_hide::VisibilityEvent::DragActive);
  EXPECT_EQ(state(), VisibilityState::AutoShown);
  popover_files_ = true;  // files were dropped on it, and are done
  event(auto_hide::VisibilityEvent::DragInactive);
  // The two advances pin the timeout to the millisecond: still shown at 4999, hidden at 5000.
  clock_->advance(4999ms);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::AutoShown);
  clock_->advance(1ms);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::Hidden);
  EXPECT_FALSE(panel_->state().shown);
}

// Each case plays its events in order, waits once and compares the state. Waits of 60 s stand for
// a hide that must not come at all, being far beyond both delays in use, 300 ms and 5 s.
TEST_F(PopoverFixture, TheRulesTable) {
  struct Case {
    const char* name;
    bool auto_hide;
    bool popover_files;
    bool busy;
    std::vector<auto_hide::VisibilityEvent> events;
    std::chrono::milliseconds wait;
    VisibilityState expected;
  };
  using E = auto_hide::VisibilityEvent;
  using S = VisibilityState;
  // Without popover files the panel goes after 300 ms, whether auto-hide is on or off. With files
  // it takes the full 5 s timeout, and only if auto-hide is on and none of them is busy. A pointer
  // over the panel holds it in each case.
  const Case cases[] = {
      {"a drag without popover files ends: 300 ms", true, false, false, {E::DragActive, E::DragInactive}, 300ms, S::Hidden},
      {"not before", true, false, false, {E::DragActive, E::DragInactive}, 299ms, S::AutoShown},
      {"busy files keep it", true, true, true, {E::DragActive, E::DragInactive}, 60s, S::AutoShown},
      {"auto-hide off keeps files", false, true, false, {E::DragActive, E::DragInactive}, 60s, S::AutoShown},
      {"auto-hide off, no files: 300 ms", false, false, false, {E::DragActive, E::DragInactive}, 300ms, S::Hidden},
      {"completed: the timeout", true, true, false, {E::DragActive, E::ProcessingCompleted}, 5s, S::Hidden},
      {"completed, auto-hide off", false, true, false, {E::DragActive, E::ProcessingCompleted}, 60s, S::AutoShown},
      {"hovered stays", true, true, false, {E::DragActive, E::DragInactive, E::PointerEntered}, 60s, S::Hovered},
      {"left again: the full timeout", true, true, false,
       {E::DragActive, E::DragInactive, E::PointerEntered, E::PointerExited}, 5s, S::Hidden},
      {"a hidden panel is no drag's", true, false, false, {E::DragInactive}, 60s, S::Hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so both the manager's state and the panel are put back to
    // hidden; otherwise a case would start from what the last one left.
    ASSERT_TRUE(manager_->set_visibility_state(S::Hidden));
    ASSERT_TRUE(panel_->hide());
    settings_.auto_hide = c.auto_hide;
    popover_files_ = c.popover_files;
    busy_files_ = c.busy;
    for (const auto e : c.events) event(e);
    clock_->advance(c.wait);
    main_passed();
    EXPECT_EQ(state(), c.expected);
    // A timer left over would run in a later case. The one that waits 299 ms, for example, leaves
    // a hide that is 1 ms away.
    manager_->cancel_hide_task();
  }
}

TEST_F(PopoverFixture, ThePointerCancelsTheHideAndLeavingReArmsItInFull) {
  popover_files_ = true;
  event(auto_hide::VisibilityEvent::DragActive);
  event(auto_hide::VisibilityEvent::DragInactive);
  // 4000 of the 5000 ms are used up before the pointer comes. The later wait of 4999 ms shows that
  // leaving starts a new 5000 and does not resume the remaining 1000.
  clock_->advance(4000ms);
  event(auto_hide::VisibilityEvent::PointerEntered);
  EXPECT_EQ(state(), VisibilityState::Hovered);
  clock_->advance(60s);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::Hovered);
  event(auto_hide::VisibilityEvent::PointerExited);
  EXPECT_EQ(state(), VisibilityState::AutoShown);
  clock_->advance(4999ms);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::AutoShown);
  clock_->advance(1ms);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::Hidden);
}

// Drag events neither turn UserShown into AutoShown nor arm a hide, so a panel the user opened
// stays until the user closes it. Only the height follows the files.
TEST_F(PopoverFixture, AUserShownPanelIsOnlyResizedByDrags) {
  toggle_by_shortcut();
  popover_files_ = true;
  event(auto_hide::VisibilityEvent::DragActive);
  event(auto_hide::VisibilityEvent::DragInactive);
  clock_->advance(60s);
  main_passed();
  EXPECT_EQ(state(), VisibilityState::UserShown);
  EXPECT_EQ(panel_->state().size, (shell::WindowSize{234, 156}));
}

// ---------------------------------------------------------------- the observers

TEST_F(PopoverFixture, ActivationIsIdempotentAndOffStopsTheDragEvents) {
  // Must come before the first feed, as only later notices are kept.
  hear_drag_states();
  // Repeated activation must not add listeners: with a second one, each combined state would be
  // handled twice.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(activate(app_));
  EXPECT_EQ(app_.listener_count("media-handler-combined-state-popover"), 1u);
  observers_->feed(observers::Input::DragActive);
  // What is fed is handled asynchronously, so the test polls for the state instead of reading it
  // straight away.
  ASSERT_TRUE(test_support::eventually([&] { return state() == VisibilityState::AutoShown; },
                                       test_support::default_timeout));
  observers_->feed(observers::Input::DragInactive);
  // The notices reach drag_states_ through a listener, so the listeners are flushed before the
  // list is read.
  app_.flush_listeners();
  EXPECT_THAT(drag_states(), ElementsAre(R"({"type":"ACTIVE"})", R"({"type":"INACTIVE"})"));
  ASSERT_TRUE(deactivate(app_));
  ASSERT_TRUE(deactivate(app_));
  EXPECT_EQ(app_.listener_count("media-handler-combined-state-popover"), 0u);
  observers_->feed(observers::Input::DragActive);
  app_.flush_listeners();
  // Still the two from before: a drag fed after deactivation sends nothing to the web UI.
  EXPECT_EQ(drag_states().size(), 2u);
  // The shortcut still works.
  ASSERT_TRUE(manager_->set_visibility_state(VisibilityState::Hidden));
  // The earlier drag left the panel shown. Without this reset the toggle would hide it, and
  // UserShown would not be reached.
  ASSERT_TRUE(panel_->hide());
  toggle_by_shortcut();
  EXPECT_EQ(state(), VisibilityState::UserShown);
}

// A desktop monitor whose notices the test gives the manager itself.
class QuietInputMonitor final : public platform::InputMonitor {
 public:
  std::int64_t change_count() const override { return 0; }
  void stop() override {}
};

TEST_F(PopoverFixture, TheDesktopsDragsAndThePointerReachTheRulesThroughTheirManagers) {
  // The factory drops the handlers it is given, so no real desktop input can get in. The test
  // calls on_drag and on_left_button_released on the manager itself.
  auto drags = dragndrop::Manager::create(app_, [](platform::InputMonitorHandlers) {
    return Result<std::shared_ptr<platform::InputMonitor>>(std::make_shared<QuietInputMonitor>());
  });
  app_.manage(drags);
  // The drag manager and the mediator have to be in place before activate(), which switches the
  // one on and subscribes to the other.
  corvane::init::mediator::install(app_);
  const auto mediator = app_.state().get<corvane::init::mediator::MouseEventsMediator>();
  hear_drag_states();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(activate(app_));
  EXPECT_TRUE(drags->is_active());
  {
    // The inner scope gives the lock back before the mediator is used again below.
    std::lock_guard lock(mediator->subscribers()->mutex);
    ASSERT_EQ(mediator->subscribers()->list.size(), 1u);
    EXPECT_EQ(mediator->subscribers()->list.front().name, "popover-manager");
  }

  // Another program's files, whose kinds are not known before the drop.
  drags->on_drag(platform::DragNotice{.change_count = 1, .has_files = true, .alt_held = false});
  ASSERT_TRUE(test_support::eventually([&] { return state() == VisibilityState::AutoShown; },
                                       test_support::default_timeout));
  // The pointer over the panel holds it; leaving gives it back to the rules.
  ASSERT_EQ(mediator->send(0), runtime::TrySend::ok);
  ASSERT_TRUE(test_support::eventually([&] { return state() == VisibilityState::Hovered; },
                                       test_support::default_timeout));
  // A try-send may be turned down, so it is repeated until it is accepted. The polling ends with
  // the first ok, so the message goes in once.
  ASSERT_TRUE(test_support::eventually([&] { return mediator->send(1) == runtime::TrySend::ok; },
                                       test_support::default_timeout));
  ASSERT_TRUE(test_support::eventually([&] { return state() == VisibilityState::AutoShown; },
                                       test_support::default_timeout));
  // The release ends the drag and brings the INACTIVE notice. Entering and leaving with the
  // pointer sent none, hence exactly two.
  drags->on_left_button_released();
  ASSERT_TRUE(test_support::eventually([&] { return drag_states().size() == 2; }, test_support::default_timeout));
  EXPECT_THAT(drag_states(), ElementsAre(R"({"type":"ACTIVE"})", R"({"type":"INACTIVE"})"));

  ASSERT_TRUE(deactivate(app_));
  EXPECT_FALSE(drags->is_active());
  std::lock_guard lock(mediator->subscribers()->mutex);
  EXPECT_TRUE(mediator->subscribers()->list.empty());
}

TEST_F(PopoverFixture, ACompletedCombinedStateSchedulesTheHide) {
  ASSERT_TRUE(activate(app_));
  event(auto_hide::VisibilityEvent::DragActive);
  // As the media-files handler emits them: a JSON string holding the state's text.
  const auto payload_of = [](mf::MediaFilesProcessingStatus::Variant state) {
    // Encoded twice: the state's JSON text is wrapped as a JSON string, so the observer has to
    // parse the payload and then the text inside it.
    return nlohmann::json(codec::to_json_text(mf::MediaFilesProcessingStatus{std::move(state)})).dump();
  };
  observers_->on_combined_state(payload_of(mf::processing_status::Idle{}));
  observers_->on_combined_state("not json");
  // Neither an idle state nor text that cannot be parsed arms a timer, and the bad payload does
  // not stop the next one from being handled.
  EXPECT_EQ(clock_->pending(), 0u);
  observers_->on_combined_state(payload_of(mf::processing_status::Completed{}));
  ASSERT_TRUE(test_support::eventually([&] { return clock_->pending() == 1; }, test_support::default_timeout));
}

TEST_F(PopoverFixture, ADragMessageCountsOnlyWhenItMayAndWhatItDragsIsSupported) {
  namespace us = usersettings;
  using observers::DragMessage;
  using observers::Input;
  const auto input = [&](DragMessage m) { return run(observers::drag_input(app_, std::move(m))); };
  // No file list and no Alt: there is nothing to show the panel for.
  EXPECT_EQ(input(DragMessage{std::nullopt, false}), Input::DragInactive);
  // Alt required and not held: inactive, the files not looked at.
  ASSERT_TRUE(run(app_.state().get<us::storage::Storage>()->set(us::settings::require_option_to_show_dropzone, true)));
  // The empty report list is the proof that the filter was not called, since calling it here would
  // leave an error report, as the last case shows.
  EXPECT_EQ(input(DragMessage{std::vector<std::string>{"/a.png"}, false}), Input::DragInactive);
  EXPECT_THAT(reports(), IsEmpty());
  // Held: the files are filtered, which fails here without a media-files handler.
  EXPECT_EQ(input(DragMessage{std::vector<std::string>{"/a.png"}, true}), Input::DragInactive);
  // A failed filter is reported and counts as inactive, so an error does not bring the panel up.
  EXPECT_THAT(reports(), ElementsAre("popover-observer-drag-supported-files-filter-error"));
}

// ---------------------------------------------------------------- the setting

TEST_F(PopoverFixture, TheSwitchStoresAppliesAndPutsBackAFailedActivation) {
  namespace us = usersettings;
  auto service = app_.state().get<us::service::Service>();
  // True while true: nothing happens.
  EXPECT_EQ(run(commands::set_popover_auto_show_enabled(true, service, app_)).value(), true);
  // The stored value is already true, so the request returns before it reaches the observers.
  // Asking for the stored value does not activate them.
  EXPECT_FALSE(observers_->active());
  EXPECT_EQ(run(commands::set_popover_auto_show_enabled(false, service, app_)).value(), false);
  EXPECT_FALSE(run(service->storage().get(us::settings::enable_popover_auto_show)));

  // Makes the next activation fail after the new value has been asked for, which is the only way
  // to see the put-back.
  observers_->refuse_activation_for_tests(true);
  auto refused = run(commands::set_popover_auto_show_enabled(true, service, app_));
  ASSERT_FALSE(refused);
  // The cause is looked for inside the rendered text, as the command may wrap it in an error of
  // its own.
  EXPECT_NE(refused.error().render().find("popover-activation-refused"), std::string::npos);
  // The setting is false again, in step with observers that are not running. Left at true, the
  // next request for true would be taken as no change and would never activate them.
  EXPECT_FALSE(run(service->storage().get(us::settings::enable_popover_auto_show)));
  EXPECT_THAT(reports(), ElementsAre("popover-auto-show-update-error"));

  observers_->refuse_activation_for_tests(false);
  EXPECT_EQ(run(commands::set_popover_auto_show_enabled(true, service, app_)).value(), true);
  EXPECT_TRUE(observers_->active());
  EXPECT_TRUE(run(service->storage().get(us::settings::enable_popover_auto_show)));
  // Still the one report from the refusal; the successful switch adds none.
  EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace quenlo::features::popover
