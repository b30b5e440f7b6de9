// The command table through the real binary's headless socket, as the web
// UI reaches it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ChildProcess;
using test_support::IpcClient;
using test_support::TempDir;

class CommandsE2e : public ::testing::Test {
 protected:
  TempDir tmp;
  std::optional<ChildProcess> process;
  std::optional<IpcClient> client;

  void SetUp() override {
    auto started = ChildProcess::start({.exe = QUENLO_EXE,
                                        .args = {"--headless"},
                                        .env = {{"XDG_RUNTIME_DIR", std::nullopt},
                                                {"QUENLO_IPC_DIR", std::nullopt},
                                                {"TMPDIR", tmp.path().string()},
                                                {"HOME", tmp.path().string()}},
                                        .stderr_file = tmp.path() / "stderr.txt"});
    ASSERT_TRUE(started) << started.error().render();
    process.emplace(std::move(*started));
    const fs::path socket = tmp.path() / ("com.quenlo-" + std::to_string(::geteuid())) / "ipc.sock";
    auto connected = IpcClient::connect(socket, test_support::default_timeout, &*process);
    ASSERT_TRUE(connected) << connected.error().render() << process->stderr_text();
    client.emplace(std::move(*connected));
  }

  test_support::Answer call(std::string_view cmd, const json& args = json::object()) {
    auto answer = client->call(cmd, args);
    EXPECT_TRUE(answer) << answer.error().render();
    return answer ? *answer : test_support::Answer{};
  }
};

TEST_F(CommandsE2e, NamesMatchExactlyOrAreNotFound) {
  for (std::string name : {"feature_mf_handle_files ", "Feature_mf_handle_files", ""}) {
    auto answer = call(name, {{"files", json::array()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json("Command " + name + " not found"));
  }
  auto not_built = call("feature_about_get_config");
  EXPECT_FALSE(not_built.ok);
  EXPECT_EQ(not_built.value, json("command-not-built feature_about_get_config"));
}

TEST_F(CommandsE2e, ArgumentsAreCheckedBeforeTheBodyRuns) {
  auto missing = call("feature_frontend_events_acknowledge_event");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, json("invalid args `id` for command `feature_frontend_events_acknowledge_event`: command "
                                "feature_frontend_events_acknowledge_event missing required key id"));

  const std::uint8_t bytes[] = {'{', '}'};
  auto as_bytes = client->call_bytes("corvane_fs_read_dir", bytes);
  ASSERT_TRUE(as_bytes);
  EXPECT_EQ(as_bytes->error(),
            "invalid args `path` for command `corvane_fs_read_dir`: command corvane_fs_read_dir expected a value for "
            "key path but the IPC call used a bytes payload");

  auto mistyped = call("corvane_fs_mkdir", {{"path", (tmp.path() / "x").string()}, {"recursive", "true"}});
  EXPECT_TRUE(mistyped.error().starts_with("invalid args `recursive` for command `corvane_fs_mkdir`: ")) << mistyped.value;
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));

  // The queue starts empty, and an unknown id acknowledges nothing.
  EXPECT_EQ(call("feature_frontend_events_get_pending_ack_required_events").value, (json{{"items", json::array()}}));
  auto ack = call("feature_frontend_events_acknowledge_event", {{"id", "frontend_event_000000000000"}});
  EXPECT_TRUE(ack.ok);
  EXPECT_EQ(ack.value, false);
}

TEST_F(CommandsE2e, FileSystemRoundTrip) {
  const fs::path top = tmp.path() / "work";
  const fs::path nested = top / "a" / "b";

  auto made = call("corvane_fs_mkdir", {{"path", nested.string()}, {"recursive", true}});
  ASSERT_TRUE(made.ok) << made.value;
  EXPECT_EQ(made.value, nullptr);
  std::ofstream(top / "a" / "note.txt") << "hi";

  auto listed = call("corvane_fs_read_dir", {{"path", (top / "a").string()}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_TRUE(listed.value.is_array());
  std::vector<json> entries(listed.value.begin(), listed.value.end());
  std::sort(entries.begin(), entries.end(), [](const json& x, const json& y) { return x["name"] < y["name"]; });
  EXPECT_EQ(json(entries), json::parse(R"([
      {"name":"b","isFile":false,"isDirectory":true,"isSymlink":false},
      {"name":"note.txt","isFile":true,"isDirectory":false,"isSymlink":false}])"));
  // Each entry's members arrive in the order of the entry's form.
  const std::string b = R"({"name":"b","isFile":false,"isDirectory":true,"isSymlink":false})";
  const std::string note = R"({"name":"note.txt","isFile":true,"isDirectory":false,"isSymlink":false})";
  EXPECT_TRUE(listed.text == "[" + b + "," + note + "]" || listed.text == "[" + note + "," + b + "]") << listed.text;

  auto refused = call("corvane_fs_remove", {{"path", top.string()}, {"recursive", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error().starts_with("corvane-fs-remove-dir path=" + top.string() + "\n\nCaused by:\n    "))
      << refused.value;

  auto removed = call("corvane_fs_remove", {{"path", top.string()}, {"recursive", true}});
  EXPECT_TRUE(removed.ok) << removed.value;
  EXPECT_FALSE(fs::exists(top));

  auto gone = call("corvane_fs_read_dir", {{"path", top.string()}});
  EXPECT_EQ(gone.value,
            json("corvane-fs-read-dir path=" + top.string() + "\n\nCaused by:\n    No such file or directory (os error 2)"));
  EXPECT_TRUE(process->running());
}

}  // namespace
}  // namespace quenlo::e2e
