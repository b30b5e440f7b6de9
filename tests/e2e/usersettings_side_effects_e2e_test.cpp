// The settings that act on the system, through the real binary's headless
// socket as the web UI calls them: launch at login (the autostart entry in a
// private config folder, checked with the desktop's own validator, and the
// argument it passes accepted at start), and prevent sleep and always on top
// against a logind of the test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/private_home.hpp"
#include "platform/fake_logind.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json ok(const test_support::Answer& answer) { return answer.ok ? answer.value : json{{"rejected", answer.value}}; }

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kGet = "feature_usersettings_get_launch_on_login_enabled";
constexpr const char* kSet = "feature_usersettings_set_launch_on_login_enabled";

TEST(LaunchAtLoginE2e, TheEntryIsWrittenValidAndRemoved) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  const fs::path folder = home.tmp.path() / "config" / "autostart";
  const fs::path entry = folder / "com.quenlo.desktop";
  // Started as the login item starts it.
  auto options = home.options();
  options.args.push_back("--autostart");
  Running program(test_support::ChildProcess::start(options), home.socket);
  ASSERT_TRUE(program.client);

  EXPECT_EQ(ok(program.call(kGet)), false);
  EXPECT_EQ(ok(program.call(kSet, {{"enabled", true}})), true);
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = read(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Quenlo\nExec=")) << text;
  EXPECT_NE(text.find("Exec=" + fs::canonical(QUENLO_EXE).string() + " --autostart\n"), std::string::npos) << text;
  if (test_support::have_command("desktop-file-validate")) {
    const auto validated = test_support::run_command("desktop-file-validate '" + entry.string() + "' 2>&1");
    EXPECT_EQ(validated.status, 0) << validated.output;
    EXPECT_EQ(validated.output, "");
  } else {
    ADD_FAILURE() << "desktop-file-validate is not installed (desktop-file-utils)";
  }
  EXPECT_EQ(ok(program.call(kGet)), true);

  EXPECT_EQ(ok(program.call(kSet, {{"enabled", false}})), false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(ok(program.call(kGet)), false);

  // A file where the folder belongs: the switch is refused with the system's
  // reason, and the state still reads off.
  fs::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  const auto refused = program.call(kSet, {{"enabled", true}});
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_string()) << refused.value;
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("launch-on-login-enable ")) << refused.value;
  EXPECT_NE(refused.value.get<std::string>().find(folder.string()), std::string::npos) << refused.value;
  EXPECT_EQ(ok(program.call(kGet)), false);
  EXPECT_TRUE(program.process->wait_for_stderr("launch-on-login-update-error")) << program.stderr_text();

  program.stop();
}

// The start-up has passed the user-settings operations: the step after them
// has made its folder.
bool started_up(const PrivateHome& home) {
  return eventually([&] { return fs::is_directory(home.cache / "macos-temporary-items-screencaptureui"); },
                    test_support::default_timeout);
}

TEST(UserSettingsSideEffectsE2e, AnIdleQueueAsksLogindNothingBeforeOrAfterARestart) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  quenlo::test::FakeLogind logind;
  ASSERT_TRUE(logind.ready()) << logind.error();
  PrivateHome home;
  {
    Running program(home);
    ASSERT_TRUE(program.client);
    EXPECT_TRUE(started_up(home)) << program.stderr_text();
    EXPECT_EQ(ok(program.call("feature_usersettings_get_prevent_app_sleep_enabled")), false);
    EXPECT_EQ(ok(program.call("feature_usersettings_set_prevent_app_sleep_enabled", {{"enabled", true}})), true);
    EXPECT_EQ(ok(program.call("feature_usersettings_get_prevent_app_sleep_enabled")), true);
    // No window is there to take the flag: it is stored and answered.
    EXPECT_EQ(ok(program.call("feature_usersettings_get_main_window_always_on_top_enabled")), false);
    EXPECT_EQ(ok(program.call("feature_usersettings_set_main_window_always_on_top_enabled", {{"enabled", true}})),
              true);
    EXPECT_EQ(ok(program.call("feature_usersettings_get_main_window_always_on_top_enabled")), true);
    program.stop();
  }
  fs::remove_all(home.cache / "macos-temporary-items-screencaptureui");
  {
    Running program(home);
    ASSERT_TRUE(program.client);
    EXPECT_TRUE(started_up(home)) << program.stderr_text();
    EXPECT_EQ(ok(program.call("feature_usersettings_get_prevent_app_sleep_enabled")), true);
    EXPECT_EQ(ok(program.call("feature_usersettings_get_main_window_always_on_top_enabled")), true);
    program.stop();
    EXPECT_EQ(program.stderr_text().find("prevent-app-sleep"), std::string::npos) << program.stderr_text();
  }
  EXPECT_TRUE(logind.calls().empty());
}

}  // namespace
}  // namespace quenlo::e2e
