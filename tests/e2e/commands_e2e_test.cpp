// The command table through the real binary's headless socket, as the web
// UI reaches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/private_home.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::IpcClient;

// Members initialise in declaration order, and this fixture depends on it: the home must exist
// before the program is started from it, and `process` and `client` are references into `program`.
// Destruction runs backwards, so the program goes before its home. Each test gets a fresh fixture,
// hence a fresh home and a fresh program.
class CommandsE2e : public ::testing::Test {
 protected:
  PrivateHome home;
  const fs::path& tmp = home.tmp.path();
  Running program{home};
  std::optional<test_support::ChildProcess>& process = program.process;
  std::optional<IpcClient>& client = program.client;

  // A fatal failure here makes GoogleTest skip the test body, so the bodies may use `client`
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(client); }

  test_support::Answer call(std::string_view cmd, const json& args = json::object()) { return program.call(cmd, args); }
};

TEST_F(CommandsE2e, NamesMatchExactlyOrAreNotFound) {
  // A trailing space, a capital first letter and an empty name: each would find a command if names
  // were trimmed, case-folded or defaulted. The message repeats the name as sent, so the empty one
  // leaves two spaces in "Command  not found".
  for (std::string name : {"feature_mf_handle_files ", "Feature_mf_handle_files", ""}) {
    auto answer = call(name, {{"files", json::array()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json("Command " + name + " not found"));
  }
}

TEST_F(CommandsE2e, ArgumentsAreCheckedBeforeTheBodyRuns) {
  auto missing = call("feature_frontend_events_acknowledge_event");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, json("invalid args `id` for command `feature_frontend_events_acknowledge_event`: command "
                                "feature_frontend_events_acknowledge_event missing required key id"));

  // These two bytes would parse as an empty JSON object. The expected error names the bytes
  // payload rather than a missing key, so the kind of payload decides, not its content.
  const std::uint8_t bytes[] = {'{', '}'};
  auto as_bytes = client->call_bytes("corvane_fs_read_dir", bytes);
  ASSERT_TRUE(as_bytes);
  EXPECT_EQ(as_bytes->error(),
            "invalid args `path` for command `corvane_fs_read_dir`: command corvane_fs_read_dir expected a value for "
            "key path but the IPC call used a bytes payload");

  // `path` is valid and only `recursive` has the wrong type, so the absent directory below shows
  // that the body did not start with the arguments it could read.
  auto mistyped = call("corvane_fs_mkdir", {{"path", (tmp / "x").string()}, {"recursive", "true"}});
  EXPECT_TRUE(mistyped.error().starts_with("invalid args `recursive` for command `corvane_fs_mkdir`: ")) << mistyped.value;
  EXPECT_FALSE(fs::exists(tmp / "x"));

  // The queue starts empty, and an unknown id acknowledges nothing.
  EXPECT_EQ(call("feature_frontend_events_get_pending_ack_required_events").value, (json{{"items", json::array()}}));
  auto ack = call("feature_frontend_events_acknowledge_event", {{"id", "frontend_event_000000000000"}});
  EXPECT_TRUE(ack.ok);
  EXPECT_EQ(ack.value, false);
}

TEST_F(CommandsE2e, FileSystemRoundTrip) {
  const fs::path top = tmp / "work";
  const fs::path nested = top / "a" / "b";

  auto made = call("corvane_fs_mkdir", {{"path", nested.string()}, {"recursive", true}});
  ASSERT_TRUE(made.ok) << made.value;
  EXPECT_EQ(made.value, nullptr);
  std::ofstream(top / "a" / "note.txt") << "hi";

  auto listed = call("corvane_fs_read_dir", {{"path", (top / "a").string()}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_TRUE(listed.value.is_array());
  std::vector<json> entries(listed.value.begin(), listed.value.end());
  // A directory is read in no fixed order, so the entries are sorted by name before they are
  // compared.
  std::sort(entries.begin(), entries.end(), [](const json& x, const json& y) { return x["name"] < y["name"]; });
  EXPECT_EQ(json(entries), json::parse(R"([
      {"name":"b","isFile":false,"isDirectory":true,"isSymlink":false},
      {"name":"note.txt","isFile":true,"isDirectory":false,"isSymlink":false}])"));
  // Each entry's members arrive in the order of the entry's form.
  const std::string b = R"({"name":"b","isFile":false,"isDirectory":true,"isSymlink":false})";
  const std::string note = R"({"name":"note.txt","isFile":true,"isDirectory":false,"isSymlink":false})";
  // The parsed comparison above cannot see member order, because `json` keeps object keys sorted.
  // The raw text can, and it is accepted with the two entries either way round.
  EXPECT_TRUE(listed.text == "[" + b + "," + note + "]" || listed.text == "[" + note + "," + b + "]") << listed.text;

  // The directory still holds "a", so a removal that is not recursive has to fail and leave the
  // tree for the recursive call below.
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
