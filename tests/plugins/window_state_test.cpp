// The window-state plugin: the file's form, and the main window's geometry
// across a restart of an in-process app on the headless shell.
#include "plugins/window_state/window_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "corvane/config/config.hpp"
#include "corvane/init/window.hpp"
#include "features/windowevents/windowevents.hpp"
#include "support/ipc_client.hpp"
#include "support/running_shell.hpp"

namespace quenlo::plugins::window_state {
namespace {

namespace fs = std::filesystem;

// The text is compared whole, so the order of the fields is fixed too. A label without an entry
// gives nullopt and no error, and an entry with just a size is enough: position and flags keep
// their defaults.
TEST(WindowStateFile, AWellFormedEntryReadsBack) {
  const SavedWindow saved{.size = {1000, 700}, .position = shell::WindowPosition{-20, 30}, .maximized = true};
  const std::string text = state_text("main", saved);
  EXPECT_EQ(text, R"({"main":{"width":1000,"height":700,"x":-20,"y":30,"maximized":true,"fullscreen":false}})");
  EXPECT_EQ(parse_state(text, "main").value(), saved);
  EXPECT_EQ(parse_state(text, "settings").value(), std::nullopt);
  EXPECT_EQ(parse_state(R"({"main":{"width":5,"height":6}})", "main").value(),
            (SavedWindow{.size = {5, 6}}));
}

// Each text must give its exact refusal, with the field at fault named where there is one. A
// position needs both halves, so an x without y is refused although leaving out both is allowed.
TEST(WindowStateFile, AnythingElseIsRefused) {
  struct Case {
    std::string text;
    const char* refusal;
  };
  // The brackets balance, so this is valid JSON and only the depth can be the reason. The refusal
  // also shows that depth is judged before the outer type, which would otherwise give
  // "not-an-object".
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // 18446744073709551615 is the largest unsigned 64-bit number, which would turn negative if it
  // were forced into a signed type before the range check. The `extra` case nests four objects,
  // and is refused for that even though no field of that name is written by state_text.
  const Case cases[] = {
      {"{\"main\":", "window-state-invalid-json"},
      {"[]", "window-state-not-an-object"},
      {R"({"main":3})", "window-state-entry-not-an-object main"},
      {R"({"main":{"width":5}})", "window-state-missing-field height"},
      {R"({"main":{"width":0,"height":6}})", "window-state-out-of-range width"},
      {R"({"main":{"width":18446744073709551615,"height":6}})", "window-state-out-of-range width"},
      {R"({"main":{"width":5.5,"height":6}})", "window-state-invalid-field width"},
      {R"({"main":{"width":5,"height":6,"x":1}})", "window-state-missing-field y"},
      {R"({"main":{"width":5,"height":6,"x":1,"y":-99999999}})", "window-state-out-of-range y"},
      {R"({"main":{"width":5,"height":6,"maximized":"yes"}})", "window-state-invalid-field maximized"},
      {R"({"main":{"width":5,"height":6,"extra":{"a":{"b":1}}}})", "window-state-too-deep"},
      {deep, "window-state-too-deep"},
  };
  // Messages show 80 characters at most, since one of the texts is 400000 long.
  for (const Case& c : cases) {
    auto parsed = parse_state(c.text, "main");
    ASSERT_FALSE(parsed) << c.text.substr(0, 80);
    EXPECT_EQ(parsed.error().message(), c.refusal) << c.text.substr(0, 80);
  }
}

// Two runs of an app with the plugin, as the program has it, in one
// configuration directory.
class WindowStateRestart : public ::testing::Test {
 protected:
  // Must come before a run starts its app, so that the state file lands in this test's temporary
  // directory.
  void SetUp() override { ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1), 0); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // One run: the plugin, the window events, `body` with the app.
  std::vector<std::string> run(const std::function<void(shell::App&)>& body) {
    // Before the app, which may report until it is gone.
    std::vector<std::string> reports;
    // Guards `reports`, as the sink may be called from a thread other than the test's.
    std::mutex mutex;
    test_support::RunningShell shell;
    shell::App& app = shell.app();
    app.set_report_sink([&](std::string_view id, const Error&, const nlohmann::json*) {
      std::lock_guard lock(mutex);
      reports.emplace_back(id);
    });
    // The plugin, the configuration and the window events are all in place before `body` opens its
    // first window.
    EXPECT_TRUE(plugin().init(app));
    app.manage(config_);
    features::windowevents::install(app);
    body(app);
    app.wind_down();
    // The app is still alive here, so the lock is needed for the result as well.
    std::lock_guard lock(mutex);
    return reports;
  }
  std::shared_ptr<shell::Window> open(shell::App& app, const corvane::config::models::WindowConfig& config) {
    auto window = corvane::init::window::create_webview_window(app, config, "title");
    EXPECT_TRUE(window) << window.error().render();
    return window ? *window : nullptr;
  }
  fs::path file() const { return home_.path() / "config" / "com.quenlo" / ".window-state.json"; }
  std::string file_text() const {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test_support::TempDir home_;
  std::shared_ptr<const corvane::config::models::QuenloConfig> config_ =
      std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value());
  // These two refer into config_, so they must be declared after it: members are initialised in
  // that order.
  const corvane::config::models::WindowConfig& main_ = config_->app_windows.main;
  const corvane::config::models::WindowConfig& settings_ = config_->app_windows.settings;
};

// The first run leaves a file behind and the second, with a new app, opens its window from it. The
// settings window is moved and closed first, when no other window could have caused a file.
TEST_F(WindowStateRestart, AResizedMaximisedMainWindowComesBackSoAndOtherWindowsAreNotKept) {
  auto first = run([&](shell::App& app) {
    auto settings = open(app, settings_);
    ASSERT_TRUE(settings->set_position({5, 5}));
    ASSERT_TRUE(settings->close());
    EXPECT_FALSE(fs::exists(file()));

    auto main = open(app, main_);
    ASSERT_TRUE(main->set_size({1000, 700}));
    ASSERT_TRUE(main->set_position({40, 30}));
    // Maximising comes last, and the file must still hold the 1000 by 700 set before it, next to
    // the flag.
    ASSERT_TRUE(main->set_maximized(true));
    ASSERT_TRUE(main->close());
  });
  EXPECT_TRUE(first.empty()) << ::testing::PrintToString(first);
  EXPECT_EQ(file_text(), R"({"main":{"width":1000,"height":700,"x":40,"y":30,"maximized":true,"fullscreen":false}})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file itself: the temporary one was moved over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);

  auto second = run([&](shell::App& app) {
    const shell::WindowState state = open(app, main_)->state();
    EXPECT_EQ(state.size, (shell::WindowSize{1000, 700}));
    EXPECT_EQ(state.position, (shell::WindowPosition{40, 30}));
    EXPECT_TRUE(state.maximized);
    EXPECT_FALSE(state.fullscreen);
    // Another window opens as configured.
    EXPECT_EQ(open(app, settings_)->state().size, (shell::WindowSize{1000, 680}));
    // Full screen at quit, with the window still open.
    ASSERT_TRUE(app.get_window("main")->set_maximized(false));
    // The window is not closed in this run, so save is called directly. The file must keep the
    // earlier size and position beside the full-screen flag.
    ASSERT_TRUE(app.get_window("main")->set_fullscreen(true));
    save(app);
  });
  EXPECT_TRUE(second.empty()) << ::testing::PrintToString(second);
  EXPECT_EQ(file_text(), R"({"main":{"width":1000,"height":700,"x":40,"y":30,"maximized":false,"fullscreen":true}})");
}

// An unusable file costs the saved geometry but not the window, which opens at its configured 880
// by 740.
TEST_F(WindowStateRestart, AFileThatCannotBeUsedIsReportedOnceAndReplaced) {
  // No app has run yet in this directory, and ofstream does not create missing directories.
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"main":{"width":"wide"}})";
  auto reports = run([&](shell::App& app) {
    auto main = open(app, main_);
    EXPECT_EQ(main->state().size, (shell::WindowSize{880, 740}));
    ASSERT_TRUE(main->close());
    // The second opening in the same run must add no report: the list below holds one entry for
    // both.
    EXPECT_EQ(open(app, main_)->state().size, (shell::WindowSize{880, 740}));
  });
  EXPECT_EQ(reports, std::vector<std::string>{"window-state-read-error"});
  // The window was never placed, so x and y are left out rather than written as zeros.
  EXPECT_EQ(file_text(), R"({"main":{"width":880,"height":740,"maximized":false,"fullscreen":false}})");

  // Neither a pipe nor an oversized file in its place holds the window back.
  fs::remove(file());
  // Opening a pipe to read normally blocks until a writer comes, and none does here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(run([&](shell::App& app) { open(app, main_); }), std::vector<std::string>{"window-state-read-error"});
  fs::remove(file());
  // One byte over the limit, the smallest size that must be refused.
  std::ofstream(file()) << std::string(kMaxFileBytes + 1, ' ');
  EXPECT_EQ(run([&](shell::App& app) { open(app, main_); }), std::vector<std::string>{"window-state-read-error"});
}

}  // namespace
}  // namespace quenlo::plugins::window_state
