// The window factory on the headless shell: what each configured entry
// becomes, and the failures it returns.
#include "corvane/init/window.hpp"

#include <gtest/gtest.h>

#include "corvane/config/config.hpp"
#include "shell/dock.hpp"
#include "support/running_shell.hpp"

namespace quenlo::corvane::init::window {
namespace {

namespace models = config::models;

// Loaded once, on first use, and kept for the whole run, so the cases below can hold pointers and
// references into it. A failed load makes value() throw in the first test that asks.
const models::QuenloConfig& embedded() {
  static const models::QuenloConfig config = config::load().value();
  return config;
}

TEST(WindowFactory, EachEntryGivesItsColourSizesAndForm) {
  const auto& windows = embedded().app_windows;
  struct Case {
    const models::WindowConfig* config;
    shell::WindowColor color;
    shell::WindowSize size;
    std::optional<shell::WindowSize> min_size;
    std::optional<double> radius;
    bool popover;
  };
  // The main window may shrink only in height, from 740 down to 340, since its minimum width
  // equals its starting width. The settings window's minimum is its starting size, so it can only
  // grow. The popover alone has a corner radius and no minimum.
  const Case cases[] = {
      {&windows.main, {13, 13, 13, 204}, {880, 740}, shell::WindowSize{880, 340}, std::nullopt, false},
      {&windows.settings, {13, 13, 13, 204}, {1000, 680}, shell::WindowSize{1000, 680}, std::nullopt, false},
      {&windows.popover, {0, 0, 0, 0}, {234, 126}, std::nullopt, 8.0, true},
  };
  for (const Case& c : cases) {
    const shell::WindowOptions options = window_options(*c.config, "Title");
    const std::string& label = c.config->label();
    EXPECT_EQ(options.label, label);
    EXPECT_EQ(options.url, c.config->url()) << label;
    EXPECT_EQ(options.title, "Title") << label;
    EXPECT_EQ(options.color, c.color) << label;
    EXPECT_EQ(options.size, c.size) << label;
    EXPECT_EQ(options.min_size, c.min_size) << label;
    EXPECT_EQ(options.radius, c.radius) << label;
    EXPECT_EQ(options.popover, c.popover) << label;
    // A floating panel stays above the others and never takes the focus.
    EXPECT_EQ(options.always_on_top, c.popover) << label;
    EXPECT_EQ(options.focused, !c.popover) << label;
    // window_options knows no parent; the label of one is a separate argument of
    // create_webview_window.
    EXPECT_TRUE(options.parent.empty()) << label;
  }
}

// The steps share one app and build on each other: the main window must exist before the popover
// can name it as parent and before the second attempt can clash with its label.
TEST(WindowFactory, BuildsOnTheShellAndReturnsItsFailures) {
  test_support::RunningShell shell;
  shell::App& app = shell.app();
  const auto& windows = embedded().app_windows;

  auto main = create_webview_window(app, windows.main, "Quenlo");
  ASSERT_TRUE(main) << main.error().render();
  const shell::WindowState state = (*main)->state();
  EXPECT_EQ(state.title, "Quenlo");
  EXPECT_EQ(state.url, "/");
  EXPECT_EQ(state.background, (shell::WindowColor{13, 13, 13, 204}));
  EXPECT_EQ(state.min_size, (shell::WindowSize{880, 340}));
  EXPECT_FALSE(state.popover);

  auto popover = create_webview_window(app, windows.popover, "Popover", std::string("main"));
  ASSERT_TRUE(popover) << popover.error().render();
  EXPECT_TRUE((*popover)->state().popover);
  // No dock is managed in this app, so the hint comes from the popover form itself.
  EXPECT_TRUE((*popover)->state().skip_taskbar);
  EXPECT_EQ((*popover)->state().background, (shell::WindowColor{0, 0, 0, 0}));

  auto orphan = create_webview_window(app, windows.settings, "Settings", std::string("nowhere"));
  ASSERT_FALSE(orphan);
  // The chain runs from the outer step to its cause, and the cause names the label that was not
  // found.
  EXPECT_EQ(orphan.error().chain(), (std::vector<std::string>{"window-set-parent", "window-parent-missing nowhere"}));
  // A failed build leaves no window registered under its label.
  EXPECT_FALSE(app.get_window("settings"));

  auto twice = create_webview_window(app, windows.main, "Quenlo");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "window-build-error window with label `main` already exists");
}

TEST(WindowFactory, AWindowMadeWhileTheDockIconIsHiddenSkipsTheTaskBar) {
  test_support::RunningShell shell;
  shell::App& app = shell.app();
  const auto& windows = embedded().app_windows;
  auto dock = std::make_shared<shell::Dock>();
  app.manage(dock);
  // Set before any window exists, so the hint checked on the main window below is given at
  // creation and not by a later apply.
  dock->set_policy(true);
  auto main = create_webview_window(app, windows.main, "Quenlo");
  ASSERT_TRUE(main) << main.error().render();
  auto popover = create_webview_window(app, windows.popover, "Popover");
  ASSERT_TRUE(popover) << popover.error().render();
  EXPECT_TRUE((*main)->state().skip_taskbar);

  // Shown again: every hint cleared but the popover's.
  ASSERT_TRUE(dock->apply(app, false));
  EXPECT_FALSE(dock->hidden());
  EXPECT_FALSE((*main)->state().skip_taskbar);
  EXPECT_TRUE((*popover)->state().skip_taskbar);
  // A window made after the icon is back starts without the hint, so creation follows the dock's
  // present state.
  auto settings = create_webview_window(app, windows.settings, "Settings");
  ASSERT_TRUE(settings) << settings.error().render();
  EXPECT_FALSE((*settings)->state().skip_taskbar);
  // Hiding again reaches the windows already open: main, popover and settings.
  ASSERT_TRUE(dock->apply(app, true));
  for (const auto& window : app.windows()) EXPECT_TRUE(window->state().skip_taskbar) << window->label();
}

TEST(WindowFactory, ConfigWithUrlChangesOnlyTheUrl) {
  for (const models::WindowConfig* config : {&embedded().app_windows.debug_traces, &embedded().app_windows.popover}) {
    const models::WindowConfig copy = config_with_url(*config, "/debug-traces?job_id=a%26b");
    EXPECT_EQ(copy.url(), "/debug-traces?job_id=a%26b");
    // Putting the old address back must give a config equal to the original in full, which shows
    // that no other member changed on the way. The escaped %26 has to survive as written.
    models::WindowConfig back = config_with_url(copy, config->url());
    EXPECT_EQ(back, *config);
  }
}

}  // namespace
}  // namespace quenlo::corvane::init::window
