// Quitting the real program: the veto asks before running jobs are lost,
// insisting quits anyway, and every quit that goes through ends with 0. And
// the files a launch names, added as opened with the application.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/desktop_env.hpp"
#include "e2e/holding_extension.hpp"
#include "e2e/main_road.hpp"
#include "platform/fake_watcher.hpp"
#include "platform/keyring_session.hpp"
#include "platform/x_server.hpp"
#include "support/command.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// The program over the holding extensions; its clip's job can be held running.
struct Held {
  MainRoad road;
  fs::path gate = road.home.tmp.path() / "gate";

  void start(const Env& extra = {}) {
    const fs::path fixtures = road.home.tmp.path() / "fixtures";
    ASSERT_TRUE(write_holding_fixtures(fixtures, gate)) << "the main-road video extension changed";
    road.start(std::nullopt, fixtures, true, extra);
  }
  // It ended as a quit that went through, its job cancelled.
  void expect_ended_with_the_job_cancelled() {
    EXPECT_EQ(road.process->wait(), 0) << road.program.stderr_text();
    EXPECT_TRUE(eventually([&] { return !holding_child(); }, test_support::default_timeout));
    EXPECT_FALSE(fs::exists(gate));
  }
  std::size_t confirmations() { return road.program.call("__test_quit_confirmations").value.get<std::size_t>(); }
  // Whether the held job's child still waits at the gate. (The bracket keeps
  // the shell that runs pgrep, whose command line names the gate too, out.)
  bool holding_child() const {
    const std::string path = gate.string();
    return test_support::run_command("pgrep -f -- '[" + path.substr(0, 1) + "]" + path.substr(1) + "'").status == 0;
  }
};

// ---------------------------------------------------------------- headless

TEST(QuitE2e, ASignalWhileAJobRunsAsksAndOnlyAConfirmationCancelsAndEnds) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Held h;
  h.start();
  ASSERT_TRUE(h.road.client);
  ASSERT_TRUE(hold_clip(h.road)) << h.road.program.stderr_text();
  ASSERT_TRUE(h.road.program.call("__test_queue_quit_answer", {{"confirm", false}}).ok);
  // Kept: the job holds on.
  ASSERT_TRUE(h.road.process->signal(SIGTERM));
  ASSERT_TRUE(eventually([&] { return h.confirmations() == 1; }, test_support::default_timeout))
      << h.road.program.stderr_text();
  EXPECT_TRUE(h.road.process->running());
  EXPECT_TRUE(h.holding_child());
  // Nobody to ask this time: a process told to quit quits, its job cancelled.
  ASSERT_TRUE(h.road.process->signal(SIGTERM));
  h.expect_ended_with_the_job_cancelled();
}

TEST(QuitE2e, WithNothingRunningAQuitEndsAtOnce) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  Held h;
  h.start();
  ASSERT_TRUE(h.road.client);
  ASSERT_TRUE(h.road.process->signal(SIGHUP));
  EXPECT_EQ(h.road.process->wait(), 0) << h.road.program.stderr_text();
}

// ---------------------------------------------------------------- at launch

TEST(OpenAtLaunch, TheNamedFilesAreAddedAsOpenedWithTheApplicationWithoutStarting) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  MainRoad road;
  const fs::path dir = road.home.tmp.path() / "named";
  fs::create_directories(dir);
  const fs::path spaced = dir / "My b.png";
  const fs::path gif = dir / "c.gif";
  for (const auto& [out, source] : {std::pair{spaced, "testsrc=size=64x48:duration=0.1"},
                                    std::pair{gif, "testsrc=size=64x48:rate=5:duration=0.6"}}) {
    const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i " + std::string(source) +
                                                " -frames:v " + (out == gif ? "3" : "1") + " '" + out.string() + "' 2>&1");
    ASSERT_TRUE(fs::exists(out)) << made.output;
  }
  // Named as a shell and a file manager would: relative to where it starts,
  // and as file URLs.
  road.home.cwd = dir;
  road.home.args = {"--headless", "a.mp4", "file://" + dir.string() + "/My%20b.png",
                    "file://localhost" + gif.string(), "quenlo://not-a-file"};
  fs::create_directories(road.clips);
  // The clip is made by start(); a copy under the relative name follows it.
  road.start(std::nullopt, QUENLO_MAINROAD_FIXTURES, false);
  ASSERT_TRUE(road.client);
  fs::copy_file(road.clip, dir / "a.mp4");
  json status;
  initialise_until(*road.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
  ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << road.program.stderr_text();
  std::map<std::string, json> listed;
  ASSERT_TRUE(eventually([&] {
    road.program.call("feature_mf_force_request_media_files_state");
    auto event = road.client->wait_event("media-handler-files");
    if (!event) {
      ignore_error(event, "asked again");
      return false;
    }
    listed.clear();
    const json files = files_of(*event);
    for (const auto& [id, file] : files.items()) listed[file.at("inputPath")] = file;
    return listed.size() == 3;
  }, test_support::default_timeout)) << road.program.stderr_text();
  for (const fs::path& path : {dir / "a.mp4", spaced, gif}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(listed.contains(path.string())) << testing::PrintToString(listed);
    EXPECT_EQ(listed[path.string()].at("fileSource"), json({{"type", "APP_OPEN"}}));
    EXPECT_EQ(listed[path.string()].at("status").at("type"), "idle");
  }
  road.stop();
}

// ---------------------------------------------------------------- desktop

// The same on a desktop of the test's own, quit with Ctrl+Q.
struct OnDesktop : Held {
  test::XServer x{test::WindowManager::openbox};

  void start_desktop() {
    ASSERT_TRUE(x.ready()) << x.error();
    road.home.args.clear();
    start(desktop_env(x));
    ASSERT_TRUE(road.client);
    ASSERT_TRUE(eventually([&] { return !main_window().empty(); }, test_support::default_timeout))
        << road.program.call("__test_window_state", {{"label", "main"}}).text << "\n"
        << x.run("xdotool search --classname quenlo") << road.program.stderr_text();
  }
  std::vector<std::string> windows(const std::string& kind) const { return program_windows(x, kind); }
  std::string main_window() const {
    const auto found = windows("main");
    return found.empty() ? std::string() : found.front();
  }
  // The keys, typed into `window` once it has the focus.
  bool type_into(const std::string& window, const std::string& keys) const {
    return !window.empty() && x.xdotool("windowactivate --sync " + window) && x.xdotool("key " + keys);
  }
  // Started, a job held, Ctrl+Q typed: the dialog that asks (empty when a
  // step failed).
  std::string asked_with_a_job_held() {
    start_desktop();
    if (::testing::Test::HasFatalFailure() || !hold_clip(road) || !type_into(main_window(), "ctrl+q")) return {};
    return dialog();
  }
  // The one open quit dialog; empty when there is none or more than one.
  std::string dialog() const { return program_dialog(x); }
};

TEST(QuitDesktopE2e, CtrlQWithNothingRunningEndsAtOnce) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  OnDesktop d;
  d.start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(d.type_into(d.main_window(), "ctrl+q"));
  EXPECT_EQ(d.road.process->wait(), 0) << d.road.program.stderr_text();
}

TEST(QuitDesktopE2e, ARunningJobIsKeptByEscapeAndBySignalsPastTheDeadlineAndReturnCancelsItAndEnds) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  OnDesktop d;
  std::string dialog = d.asked_with_a_job_held();
  ASSERT_FALSE(dialog.empty()) << d.road.program.stderr_text();
  EXPECT_EQ(d.confirmations(), 1u);
  ASSERT_TRUE(d.type_into(dialog, "Escape"));
  ASSERT_TRUE(eventually([&] { return d.windows("dialog").empty(); }, test_support::default_timeout));
  EXPECT_TRUE(d.road.process->running());
  EXPECT_TRUE(d.holding_child());

  // The system's quit asks the same question, and waiting for the answer is
  // not cut short: the grace period after a decided quit is 1.5 s.
  ASSERT_TRUE(d.road.process->signal(SIGTERM));
  dialog = d.dialog();
  ASSERT_FALSE(dialog.empty());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(d.road.process->running());
  EXPECT_EQ(d.confirmations(), 2u);
  EXPECT_TRUE(d.holding_child());
  ASSERT_TRUE(d.type_into(dialog, "Return"));
  d.expect_ended_with_the_job_cancelled();
}

TEST(QuitDesktopE2e, FourCtrlQWithinTenSecondsEndWithoutAnAnswerAndOpenOneDialog) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  OnDesktop d;
  const std::string dialog = d.asked_with_a_job_held();
  ASSERT_FALSE(dialog.empty()) << d.road.program.stderr_text();
  // Asked again from the open dialog: still one.
  ASSERT_TRUE(d.type_into(dialog, "ctrl+q"));
  ASSERT_TRUE(d.type_into(dialog, "ctrl+q"));
  EXPECT_EQ(d.windows("dialog").size(), 1u);
  EXPECT_EQ(d.confirmations(), 1u);
  ASSERT_TRUE(d.type_into(dialog, "ctrl+q"));
  d.expect_ended_with_the_job_cancelled();
}

// The tray menu's quit asks as Ctrl+Q does: the job is kept until it is
// confirmed.
TEST(QuitDesktopE2e, TheTrayQuitWithAJobHeldAsksAndTheProgramRunsOnUntilConfirmed) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  test::FakeWatcher watcher;
  ASSERT_TRUE(watcher.ready()) << watcher.error();
  OnDesktop d;
  d.start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(hold_clip(d.road)) << d.road.program.stderr_text();
  ASSERT_TRUE(eventually([&] { return !watcher.registrations().empty(); }, test_support::default_timeout));
  const std::string item = watcher.registrations()[0].service;
  ASSERT_TRUE(watcher.call(item, "/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "Event",
                           "(1, 'clicked', <''>, uint32 0)"));
  const std::string dialog = d.dialog();
  ASSERT_FALSE(dialog.empty()) << d.road.program.stderr_text();
  EXPECT_EQ(d.confirmations(), 1u);
  ASSERT_TRUE(d.type_into(dialog, "Escape"));
  ASSERT_TRUE(eventually([&] { return d.windows("dialog").empty(); }, test_support::default_timeout));
  EXPECT_TRUE(d.road.process->running());
  EXPECT_TRUE(d.holding_child());
  ASSERT_TRUE(watcher.call(item, "/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "Event",
                           "(1, 'clicked', <''>, uint32 0)"));
  const std::string again = d.dialog();
  ASSERT_FALSE(again.empty());
  ASSERT_TRUE(d.type_into(again, "Return"));
  d.expect_ended_with_the_job_cancelled();
}

}  // namespace
}  // namespace quenlo::e2e
