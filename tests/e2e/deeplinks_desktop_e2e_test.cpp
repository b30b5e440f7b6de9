// Links of our scheme opened the way a desktop opens them (gio, with the
// desktop entry chosen for the scheme), reaching the running program over
// the hand-over: the settings pages, a query value that stays one value, and
// the question before a link moves originals to the Trash.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codec/base64.hpp"
#include "e2e/desktop_env.hpp"
#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "platform/x_server.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// Who serves the socket: a program that gio started is no child of ours.
std::optional<pid_t> server_pid(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  ucred peer{};
  socklen_t size = sizeof(peer);
  const bool known = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  ::close(fd);
  return known ? std::optional<pid_t>(peer.pid) : std::nullopt;
}

// Ended: no process, or one that waits for its parent to reap it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
}

struct LinkDesktop {
  test::XServer x{test::WindowManager::openbox};
  MainRoad road;
  fs::path bin = road.home.tmp.path() / "bin";
  Env env;

  // The entry in the home's data directory and `quenlo` on the PATH, as the
  // entry names it; the program started on the desktop.
  void start() {
    ASSERT_TRUE(x.ready()) << x.error();
    const fs::path applications = road.home.tmp.path() / "data" / "applications";
    fs::create_directories(applications);
    fs::copy_file(fs::path(QUENLO_SOURCE_DIR) / "share/applications/com.quenlo.desktop",
                  applications / "com.quenlo.desktop");
    fs::create_directories(bin);
    fs::create_symlink(QUENLO_EXE, bin / "quenlo");
    env = desktop_env(x);
    const char* path = std::getenv("PATH");
    env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    road.home.args.clear();
    road.start(std::nullopt, QUENLO_MAINROAD_FIXTURES, true, env);
    ASSERT_TRUE(road.client);
  }

  // gio with the program's own environment; its exit status.
  std::optional<int> gio(std::vector<std::string> args) { return run("/usr/bin/gio", std::move(args)); }

  // `exe` with the program's own environment; its exit status.
  std::optional<int> run(const std::string& exe, std::vector<std::string> args) {
    Env with = env;
    with["QUENLO_TEST_CONFIG"] = road.home.config.string();
    with["QUENLO_TEST_REMOTE_CONFIGS_SIGNING_PUBLIC_KEY_BASE64"] = codec::base64_encode(road.home.key->public_pem);
    test_support::ProcessOptions options = road.home.options(with);
    options.exe = exe;
    options.args = std::move(args);
    options.stderr_file = road.home.tmp.path() / "gio.txt";
    auto started = test_support::ChildProcess::start(options);
    if (!started) return std::nullopt;
    return started->wait();
  }

  // What gio and the launches it made wrote.
  std::string gio_log() const { return test_support::read_file(road.home.tmp.path() / "gio.txt"); }

  std::string settings_url() {
    const json state = road.program.call("__test_window_state", {{"label", "settings"}}).value;
    return state.is_object() ? state.value("url", "") : std::string();
  }

  // The files of the list, by path.
  std::optional<json> files() {
    road.program.call("feature_mf_force_request_media_files_state");
    auto event = road.client->wait_event("media-handler-files");
    if (!event) {
      ignore_error(event, "asked again");
      return std::nullopt;
    }
    const json listed = files_of(*event);
    json by_path = json::object();
    for (const auto& [id, file] : listed.items()) by_path[file.at("inputPath").get<std::string>()] = file;
    return by_path;
  }

  nlohmann::json window_state(const std::string& label) {
    return road.program.call("__test_window_state", {{"label", label}}).value;
  }

  bool type_into(const std::string& window, const std::string& keys) const {
    return !window.empty() && x.xdotool("windowactivate --sync " + window) && x.xdotool("key " + keys);
  }
};

TEST(DeeplinksDesktopE2e, LinksOpenedWithGioReachTheRunningProgramAndAskBeforeMovingOriginals) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  LinkDesktop d;
  d.start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(d.gio({"mime", "x-scheme-handler/quenlo", "com.quenlo.desktop"}), 0) << d.road.program.stderr_text();

  // A settings page.
  ASSERT_EQ(d.gio({"open", "quenlo://desktop/settings/open?page=automation"}), 0);
  EXPECT_TRUE(eventually([&] { return d.settings_url().ends_with("/settings/automation"); },
                         test_support::default_timeout))
      << d.settings_url() << d.gio_log() << d.road.program.stderr_text();

  // An import URL whose text holds "&" and "=" stays one value.
  ASSERT_EQ(d.gio({"open", "quenlo://desktop/extensions/external/import?url=a%26page%3Dx"}), 0);
  EXPECT_TRUE(eventually([&] { return d.settings_url().find("/settings/extensions?") != std::string::npos; },
                         test_support::default_timeout))
      << d.settings_url();
  // The page reads its own query once it has loaded there.
  const json one_value = json::array({json::array({"import_url"}), "a&page=x"});
  test_support::Answer query;
  EXPECT_TRUE(eventually([&] {
    query = d.road.program.call(
        "__test_eval", {{"label", "settings"},
                        {"script", "const q = new URLSearchParams(location.search);"
                                   "return [[...q.keys()], q.get('import_url')]"}});
    return query.value == one_value;
  }, test_support::default_timeout)) << query.text << d.settings_url();

  // Moving the original to the Trash is asked first: Escape adds nothing,
  // Return adds the file and it runs.
  const std::string trash = codec::base64url_encode(R"({"inputFileBehaviour":{"type":"MoveToTrash"}})");
  const std::string link =
      "quenlo://desktop/files/compress?file_paths=" + d.road.clip.string() + "&presets[0]=" + trash;
  ASSERT_EQ(d.gio({"open", link}), 0);
  std::string dialog = program_dialog(d.x);
  ASSERT_FALSE(dialog.empty()) << d.road.program.stderr_text();
  ASSERT_TRUE(d.type_into(dialog, "Escape"));
  ASSERT_TRUE(eventually([&] { return program_windows(d.x, "dialog").empty(); }, test_support::default_timeout));
  std::optional<json> listed = d.files();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << listed->dump();

  ASSERT_EQ(d.gio({"open", link}), 0);
  dialog = program_dialog(d.x);
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(d.type_into(dialog, "Return"));
  ASSERT_TRUE(eventually([&] {
    listed = d.files();
    return listed && listed->contains(d.road.clip.string());
  }, test_support::default_timeout)) << d.road.program.stderr_text();
  EXPECT_EQ(listed->at(d.road.clip.string()).at("fileSource"), json({{"type", "DEEPLINK_COMPRESS_FILES"}}));
  // It runs to its end, and the original then goes to the Trash.
  EXPECT_TRUE(eventually([&] {
    listed = d.files();
    return listed && listed->contains(d.road.clip.string()) &&
           listed->at(d.road.clip.string()).at("status").at("type") == "completed";
  }, test_support::default_timeout)) << (listed ? listed->dump() : "") << d.road.program.stderr_text();
  EXPECT_TRUE(eventually([&] { return !fs::exists(d.road.clip); }, test_support::default_timeout));

  // A launch without arguments brings the main window back, focused.
  const auto mains = program_windows(d.x, "main");
  ASSERT_EQ(mains.size(), 1u);
  d.x.run("wmctrl -i -c " + mains.front());
  ASSERT_TRUE(eventually([&] { return d.window_state("main").is_null(); }, test_support::default_timeout));
  ASSERT_EQ(d.run(QUENLO_EXE, {}), 0);
  EXPECT_TRUE(eventually([&] {
    const json state = d.window_state("main");
    return state.is_object() && state.value("shown", false) && state.value("focused", false);
  }, test_support::default_timeout)) << d.window_state("main");
  d.road.stop();

  // With no program running, the link starts one, which opens the page once
  // it has started.
  ASSERT_EQ(d.gio({"open", "quenlo://desktop/settings/open?page=automation"}), 0);
  auto started = test_support::IpcClient::connect(d.road.home.socket);
  ASSERT_TRUE(started) << started.error().render() << d.gio_log();
  const auto pid = server_pid(d.road.home.socket);
  ASSERT_TRUE(pid);
  std::string url;
  EXPECT_TRUE(eventually([&] {
    auto state = started->call("__test_window_state", {{"label", "settings"}});
    url = state && state->value.is_object() ? state->value.value("url", "") : std::string();
    return url.ends_with("/settings/automation");
  }, test_support::default_timeout)) << url << d.gio_log();
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  EXPECT_TRUE(eventually([&] { return ended(*pid); }, test_support::default_timeout)) << d.gio_log();
}

}  // namespace
}  // namespace quenlo::e2e
