// Launch at login through the real binary's headless socket, as the web UI
// calls it: the autostart entry in a private config folder, checked with the
// desktop's own validator, and the argument it passes accepted at start.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/private_home.hpp"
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

}  // namespace
}  // namespace quenlo::e2e
