// The settings window opener on the headless shell, and its command.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "corvane/config/models.hpp"
#include "features/settings/commands.hpp"
#include "features/settings/window.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::settings {
namespace {

using Config = corvane::config::models::QuenloConfig;

// Tests how the settings window's address is built and how the window is opened, shown again and
// moved. The path and query helpers are checked as plain functions. The window tests run the
// headless shell's loop on the test's thread while a second thread makes the requests and reads
// the window's state through the main thread. The last test has no such loop, so each request
// fails and shows who hears of it: the report sink or the caller.
std::shared_ptr<Config> config_with_settings_url(std::string url) {
  auto config = std::make_shared<Config>();
  corvane::config::models::DefaultWindowConfig settings;
  settings.label = "settings";
  settings.url = std::move(url);
  settings.size_default = {1000, 680};
  config->app_windows.settings.value = settings;
  return config;
}

TEST(SettingsWindowPath, CutsTheQueryAndTrailingSlashesThenAddsThePage) {
  struct Case {
    std::string url;
    std::optional<std::string> page;
    std::string path;
  };
  // For "/settings/?x=1" the query goes first, then the slash, which leaves "/settings" for
  // "/general" to follow. "/" is cut to nothing, so the page alone gives "/about".
  for (const Case& c : {Case{"/settings", "general", "/settings/general"}, Case{"/settings", std::nullopt, "/settings"},
                        Case{"/settings/?x=1", "general", "/settings/general"},
                        Case{"/settings//", std::nullopt, "/settings"}, Case{"/", "about", "/about"}})
    EXPECT_EQ(settings_window_path(c.url, c.page), c.path) << c.url;
  // No pairs give no query at all, not an empty one.
  EXPECT_EQ(settings_window_query({}), std::nullopt);
  EXPECT_EQ(settings_window_query({{"import_url", "https://x.test/a?b=1&c=2"}, {"k", "v"}}),
            "import_url=https%3A%2F%2Fx.test%2Fa%3Fb%3D1%26c%3D2&k=v");
  // A value cannot add a pair of its own, nor a key break out.
  EXPECT_EQ(settings_window_query({{"import_url", "a&page=x"}}), "import_url=a%26page%3Dx");
  // Escaping works on UTF-8 bytes, so é becomes two escapes. A space becomes %20, not a plus, and
  // ~ stays as it is.
  EXPECT_EQ(settings_window_query({{"a b=", "é~"}}), "a%20b%3D=%C3%A9~");
}

// Runs `body` on a thread of its own while the shell's loop runs here.
void with_running_shell(const std::shared_ptr<Config>& config,
                        const std::function<void(shell::headless::HeadlessApp&)>& body) {
  runtime::Runtime rt{2};
  runtime::Runtime::set_current(&rt);
  {
    shell::headless::HeadlessApp app{rt, {.ipc = false}};
    app.manage(std::shared_ptr<const Config>(config));
    std::thread driver;
    // The second thread starts from the setup step, inside run, so its requests find a main thread
    // to serve them.
    app.set_setup([&](shell::App&) -> Result<void> {
      driver = std::thread([&] {
        body(app);
        // A failed ASSERT leaves only the body's own function, so this line is still reached and
        // the loop ends.
        app.exit(0);
      });
      return {};
    });
    auto code = app.run();
    // The thread exists only if setup was called; joining it keeps app alive until the body is
    // done.
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(code);
    rt.shutdown();
  }
  runtime::Runtime::set_current(nullptr);
}

// The settings window as the main thread sees it once the work handed over before is done.
std::optional<shell::WindowState> settings_state(shell::App& app) {
  auto state = runtime::run_on_main_thread_blocking([&app]() -> std::optional<shell::WindowState> {
    auto window = app.get_window("settings");
    if (!window) return std::nullopt;
    return window->state();
  });
  // A failed hand-over and a missing window both come back as nullopt.
  return state ? *state : std::nullopt;
}

TEST(SettingsWindow, OpensAtThePageThenOnlyShowsAndNavigatesWhenThePlaceDiffers) {
  with_running_shell(config_with_settings_url("/settings"), [](shell::App& app) {
    const QueryPairs import{{"import_url", "https://ext.test/x.mjs"}};
    ASSERT_TRUE(show_settings_window(app, std::string("extensions"), import));
    auto created = settings_state(app);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->url, "/settings/extensions?import_url=https%3A%2F%2Fext.test%2Fx.mjs");
    EXPECT_TRUE(created->shown);
    EXPECT_EQ(created->size, (shell::WindowSize{1000, 680}));

    // Hidden and unfocused by the user; the same request brings it back as it was.
    ASSERT_TRUE(runtime::run_on_main_thread_blocking([&app] { return app.get_window("settings")->hide(); }));
    ASSERT_TRUE(show_settings_window(app, std::string("extensions"), import));
    auto again = settings_state(app);
    ASSERT_TRUE(again);
    // The window is already at this place, so it is shown and focused without changing its
    // address.
    EXPECT_EQ(again->url, created->url);
    EXPECT_TRUE(again->shown);
    EXPECT_TRUE(again->focused);

    // A page without a query drops the query; no page goes to the root.
    ASSERT_TRUE(runtime::run_on_main_thread_blocking(
        [&app] { return app.get_window("settings")->navigate("http://ui.local/settings/about#top"); }));
    // The window is at /settings/about#top and the request means /settings, so it has to navigate.
    // The scheme and host stay, the page and fragment go.
    ASSERT_TRUE(show_settings_window(app, std::nullopt, {}));
    EXPECT_EQ(settings_state(app)->url, "http://ui.local/settings");
  });
}

TEST(SettingsWindow, AConfiguredQueryAndTrailingSlashStillGiveThePagePath) {
  with_running_shell(config_with_settings_url("/settings/?x=1"), [](shell::App& app) {
    ASSERT_TRUE(show_settings_window(app, std::string("general"), {}));
    auto state = settings_state(app);
    ASSERT_TRUE(state);
    // The query written in the configuration is dropped as well; only pairs given with the request
    // would appear here.
    EXPECT_EQ(state->url, "/settings/general");
  });
}

// A shell whose windows cannot be made, and that has no main-thread loop.
class NoWindows : public test_support::TestApp {
 public:
  NoWindows() {
    set_report_sink([this](std::string_view id, const Error&, const nlohmann::json*) {
      // Reports may come from the runtime's thread while the test reads the list.
      std::lock_guard lock(mutex);
      reports.emplace_back(id);
    });
  }
  std::vector<std::string> reported() {
    std::lock_guard lock(mutex);
    return reports;
  }
  std::mutex mutex;
  std::vector<std::string> reports;
};

TEST(SettingsWindow, FailuresAreReportedAndOnlyACommandWithAPageRejects) {
  runtime::Runtime rt{1};
  runtime::Runtime::set_current(&rt);
  {
    NoWindows app;
    auto config = config_with_settings_url("/settings");
    app.manage(std::shared_ptr<const Config>(config));
    // Returns nothing, so the report is the only sign of the failure.
    show_settings_window_on_main_thread(app, std::string("general"), {});
    EXPECT_EQ(app.reported(), std::vector<std::string>{"show-settings-error"});

    const auto block_on = [&rt](auto task) {
      // The command runs on the runtime's thread while the test waits for its result.
      return boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future).get();
    };
    // No main thread to hand the work to.
    EXPECT_TRUE(block_on(commands::show_settings_window(std::nullopt, config, app)));
    // With a page the error goes back to the caller, with the page named in the chain.
    auto rejected = block_on(commands::show_settings_window(std::string("about"), config, app));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().chain(),
              (std::vector<std::string>{"show-settings-page-command", "show-settings page_path=about",
                                        "main-thread-post-failed"}));
    // One report from the direct call and one from the command without a page; the rejected
    // command added none.
    EXPECT_EQ(app.reported(), (std::vector<std::string>{"show-settings-error", "show-settings-error"}));
  }
  rt.shutdown();
  runtime::Runtime::set_current(nullptr);
}

}  // namespace
}  // namespace quenlo::features::settings
