// The exit gate and the files the system asks the application to open.
#include "features/runevents/runevents.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "features/analytics/client/client.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mf/add_files.hpp"
#include "features/terminateveto/terminateveto.hpp"
#include "runtime/test_support.hpp"
#include "shell/app.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::runevents {
namespace {

using test_support::eventually;

// The gate installed as the program installs it; keeps what the loop was
// told, what was reported of the opened files and what reached the windows.
class GatedApp : public test_support::ExitRecordingApp {
 public:
  GatedApp() { set_run_event_handler(on_run_event); }
  // Those of the opened files (the attention request that goes with them
  // has no main thread here).
  std::vector<std::string> opened_reports() const {
    std::vector<std::string> opened;
    for (const auto& report : reports())
      if (report == "app-open-handle-files-error") opened.push_back(report);
    return opened;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 protected:
  void deliver(std::optional<std::string_view>, std::string_view event, const shell::JsonText& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload.str());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The names of the events the app tracked.
class RecordingClient final : public analytics::client::Client {
 public:
  runtime::Task<Result<void>> capture(analytics::events::Event event) override {
    std::lock_guard lock(mutex_);
    names_.emplace_back(event.variant_name());
    co_return Result<void>{};
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST(ExitGate, OnlyTheOwnQuitAndARestartGetThroughAndEveryOtherBecomesARequest) {
  runtime::test::CurrentRuntime current{2};
  const struct {
    const char* name;
    int code;
    bool veto;
    bool through;
    std::vector<int> exits;
    bool request;
  } cases[] = {
      {"own_quit", shell::kOwnQuitExitCode, true, true, {shell::kOwnQuitExitCode}, false},
      {"quit_menu", 0, true, false, {}, true},
      {"other_code", 3, true, false, {}, true},
      {"restart", shell::kRestartExitCode, true, true, {0}, true},
      {"before_the_veto", 0, false, false, {}, false},
      {"own_quit_before_the_veto", shell::kOwnQuitExitCode, false, true, {shell::kOwnQuitExitCode}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedApp app;
    const auto tracked = std::make_shared<RecordingClient>();
    app.manage<analytics::client::Client>(tracked);
    auto [veto, requests] = terminateveto::Handler::create(app);
    if (c.veto) app.manage(veto);
    const auto before = terminateveto::now();
    EXPECT_EQ(app.request_exit(c.code), c.through);
    EXPECT_EQ(app.exits(), c.exits);
    // The application's own quit is its close.
    if (c.code == shell::kOwnQuitExitCode) {
      EXPECT_TRUE(eventually([&] { return tracked->names() == std::vector<std::string>{"AppClose"}; },
                             runtime::test::kHangGuard));
    }
    if (c.request) {
      const auto sent = runtime::test::block_on(current.rt(), requests.recv());
      ASSERT_TRUE(sent);
      EXPECT_GE(*sent, before);
      EXPECT_LE(*sent, terminateveto::now());
    }
    app.wind_down();
    if (c.code != shell::kOwnQuitExitCode) {
      EXPECT_TRUE(tracked->names().empty());
    }
  }
}

// The deferred slot is the process's: this test fills it, once per process.
TEST(OpenedFiles, BeforeTheQueueOneOpenIsKeptAndASecondIsReported) {
  runtime::test::CurrentRuntime current{2};
  GatedApp app;
  shell::RunEvent first = shell::OpenUrls{{"file:///tmp/q/My%20b.png", "/tmp/q/a.mp4", "file://elsewhere/x.mp4"}};
  app.run_event(first);
  // Only the URL of another machine is refused, and shown.
  ASSERT_TRUE(eventually([&] { return app.opened_reports().size() == 1 && !app.events().empty(); },
                         runtime::test::kHangGuard))
      << testing::PrintToString(app.reports());
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_TRUE(app.events()[0].starts_with(std::string(frontend_events::kCoreErrorsEvent) +
                                          R"( {"key":"macos-app-opened-with-files-error","details":"file-uri-invalid)"))
      << app.events()[0];
  // The other two wait for the queue in the slot, which takes one open only:
  // of two in quick succession, either may come first.
  shell::RunEvent second = shell::OpenUrls{{"/tmp/q/later.gif"}};
  app.run_event(second);
  // The report is made before the window hears of it.
  ASSERT_TRUE(eventually([&] { return app.opened_reports().size() == 2 && app.events().size() >= 2; },
                         runtime::test::kHangGuard))
      << testing::PrintToString(app.reports());
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_NE(app.events()[1].find("mf-handler-deferred-files-set-error"), std::string::npos) << app.events()[1];
  app.wind_down();
}

}  // namespace
}  // namespace quenlo::features::runevents
