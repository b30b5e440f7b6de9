// The main window on the headless shell: at start, brought back from any
// thread, made once, and its status.
#include "features/mainwindow/mainwindow.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "corvane/config/config.hpp"
#include "corvane/init/main_window_status.hpp"
#include "features/analytics/checkpoints.hpp"
#include "shell/app.hpp"
#include "support/eventually.hpp"
#include "support/running_shell.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::mainwindow {
namespace {

using corvane::init::MainWindowSize;
using corvane::init::MainWindowStatusCell;

// The config comes from load without changes; value() is taken directly, so a failed load ends the
// test instead of being reported.
std::shared_ptr<const corvane::config::models::QuenloConfig> embedded() {
  return std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value());
}

// The ids reported so far.
class Reports {
 public:
  // The sink keeps a pointer to this object, so a Reports has to outlive the app it is attached
  // to. The lock is there because reports may come from another thread than the one reading them.
  void attach(shell::App& app) {
    app.set_report_sink([this](std::string_view id, const Error& error, const nlohmann::json*) {
      std::lock_guard lock(mutex_);
      ids_.emplace_back(id);
      texts_.push_back(error.render());
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while further reports arrive.
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
  std::vector<std::string> texts_;
};

// Runs against a headless shell that keeps window state, so tests can ask whether the window is
// shown or focused, what its title is, and which size the status cell holds.
class MainWindow : public ::testing::Test {
 protected:
  MainWindow() {
    app().manage(embedded());
    // The app and the test share the cell: what the window code records is read back through
    // status_.
    app().manage(status_);
    reports_.attach(app());
  }
  shell::headless::HeadlessApp& app() { return shell_.app(); }
  // Empty when no window named "main" exists, which is how the tests tell "never made" from "made
  // but hidden".
  std::optional<shell::WindowState> main_state() {
    auto window = app().get_window("main");
    if (!window) return std::nullopt;
    return window->state();
  }

  // Before the app, which may report until it is gone.
  Reports reports_;
  test_support::RunningShell shell_;
  std::shared_ptr<MainWindowStatusCell> status_ = std::make_shared<MainWindowStatusCell>();
};

// The start as the user wants it: both checkpoints either way, a window only when wanted.
class AtStart : public MainWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(AtStart, ShowsTheWindowOnlyWhenWanted) {
  // The checkpoint store lies outside the fixture, so it is created before the set-up that records
  // into it and taken afterwards.
  analytics::create_startup_checkpoints();
  setup_main_window(app(), GetParam());
  const auto checkpoints = analytics::take_startup_checkpoints().value();
  EXPECT_TRUE(checkpoints.contains("main-window-before-show"));
  EXPECT_TRUE(checkpoints.contains("main-window-after-show"));
  EXPECT_EQ(main_state().has_value(), GetParam());
  if (GetParam()) {
    EXPECT_TRUE(main_state()->shown);
    // The fixture gives the app no localiser, and the expected title is the message id itself.
    EXPECT_EQ(main_state()->title, "app_window_title_main");
    EXPECT_EQ(status_->get(), (MainWindowSize{880, 740}));
  } else {
    EXPECT_EQ(status_->get(), std::nullopt);
  }
  EXPECT_TRUE(reports_.ids().empty());
}
// Bool() yields false and true, so the test runs once for each, with a readable suffix in place of
// an index.
INSTANTIATE_TEST_SUITE_P(MainWindow, AtStart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Wanted" : "NotWanted"; });

TEST_F(MainWindow, AHiddenWindowComesBackShownFocusedWithItsSize) {
  ASSERT_TRUE(create_main_window(app()));
  auto window = app().get_window("main");
  ASSERT_TRUE(window->set_size({1000, 700}));
  ASSERT_TRUE(window->hide());
  // Clearing the cell makes the later check meaningful: 1000 by 700 can then only come from the
  // show, not from the creation or the resize.
  status_->set(std::nullopt);
  // A failing ASSERT inside this lambda leaves only the lambda; the checks after the run are still
  // made.
  shell_.run([&] {
    // From a thread that is not the main thread, as the shortcut asks.
    ASSERT_TRUE(show_main_window_on_main_thread(app(), false));
    // The empty job is queued behind the show and waited for, so the show has run before the
    // window is looked at. This relies on main-thread jobs running in the order they were posted.
    ASSERT_TRUE(runtime::run_on_main_thread_blocking([] {}));
  });
  EXPECT_TRUE(main_state()->shown);
  EXPECT_TRUE(main_state()->focused);
  EXPECT_EQ(status_->get(), (MainWindowSize{1000, 700}));
  EXPECT_EQ(app().windows().size(), 1u);
  EXPECT_TRUE(reports_.ids().empty());
}

// The show comes first and makes the window; the set-up that follows has to take that one over,
// record its checkpoint as usual and leave a single window.
TEST_F(MainWindow, AShowBeforeTheStartEndsMakesTheOnlyWindow) {
  analytics::create_startup_checkpoints();
  shell_.run([&] {
    ASSERT_TRUE(show_main_window_on_main_thread(app(), false));
    ASSERT_TRUE(runtime::run_on_main_thread_blocking([&] { setup_main_window(app(), true); }));
  });
  EXPECT_EQ(app().windows().size(), 1u);
  EXPECT_TRUE(main_state()->focused);
  EXPECT_TRUE(analytics::take_startup_checkpoints().value().contains("main-window-after-show"));
  EXPECT_TRUE(reports_.ids().empty());
}

// Uses a plain TestApp, on which building a window fails, in place of the headless shell. The
// set-up returns nothing, so its failure is seen through the missing second checkpoint and the
// report.
TEST(MainWindowFailure, AWindowThatCannotBeMadeRecordsOnlyTheFirstCheckpoint) {
  runtime::Runtime rt{1};
  // No shell sets up a runtime here, so the test makes one current itself. At the end the app
  // winds down first, then the runtime shuts down, and only then is the pointer cleared, before rt
  // goes out of scope.
  runtime::Runtime::set_current(&rt);
  Reports reports;
  test_support::TestApp app;
  app.manage(embedded());
  reports.attach(app);
  analytics::create_startup_checkpoints();
  setup_main_window(app, true);
  const auto checkpoints = analytics::take_startup_checkpoints().value();
  EXPECT_TRUE(checkpoints.contains("main-window-before-show"));
  EXPECT_FALSE(checkpoints.contains("main-window-after-show"));
  EXPECT_EQ(reports.ids(), std::vector<std::string>{"init-app-failed-app-main-window-setup"});
  // Only the failure's own message, not its causes.
  EXPECT_EQ(reports.texts(), std::vector<std::string>{"setup-main-window-error window-build-error no windows"});
  // A caller on the main thread hears the failure itself.
  auto shown = show_main_window_on_main_thread(app, true);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), "window-build-error no windows");
  app.wind_down();
  rt.shutdown();
  runtime::Runtime::set_current(nullptr);
}

}  // namespace
}  // namespace quenlo::features::mainwindow
