// Output names through the real program: an output never takes the name of
// a user's file, long input names compress, and a name or directory the file
// system would not take is refused before anything runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool ended(const json& file) {
  const std::string type = file.at("status").at("type").get<std::string>();
  return type == "completed" || type == "error";
}

// The list once every file in it has ended, keyed by input path.
std::map<std::string, json> until_all_ended(MainRoad& road, std::size_t count) {
  json list;
  while (true) {
    auto event = road.client->wait_event("media-handler-files");
    EXPECT_TRUE(event) << event.error().render() << "\nlast list: " << list.dump() << "\n"
                       << road.process->stderr_text();
    if (!event) return {};
    list = files_of(*event);
    if (list.size() != count) continue;
    bool all = true;
    for (const auto& [id, file] : list.items()) all = all && ended(file);
    if (all) break;
  }
  std::map<std::string, json> by_input;
  for (const auto& [id, file] : list.items()) {
    json entry = file;
    entry["id"] = id;
    by_input[file.at("inputPath").get<std::string>()] = entry;
  }
  return by_input;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The user's own "clip 1.mp4" beside "clip.mp4", both added in one call with
// the default preset (keep the original, "{input} {counter}"): each file is
// compressed itself, to a name of its own, and the user's file stays where it
// was, as it was, with no backup made of it. Two videos at a time, so that
// both are named in the same start whatever the order of their ids (one at a
// time, "clip.mp4" is named first in half the runs only).
TEST(OutputNamesE2e, AUsersFileNamedLikeAnOutputIsCompressedItselfAndKept) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  auto two = road.client->call("feature_usersettings_set_concurrent_jobs",
                               {{"mediaType", "video"}, {"concurrentJobs", 2}});
  ASSERT_TRUE(two && two->ok) << (two ? two->text : two.error().render());
  const fs::path users = road.clips / "clip 1.mp4";
  const auto made = test_support::run_command(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=duration=1:size=96x64:rate=10 -pix_fmt yuv420p '" +
      users.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(users)) << made.output;
  const std::string users_bytes = test_support::read_file(users);
  const ino_t users_inode = inode_of(users);

  const json files = json::array({{{"absolutePath", road.clip.string()}}, {{"absolutePath", users.string()}}});
  auto added = road.client->call("feature_mf_handle_files", {{"files", files},
                                                             {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                                                             {"newFilesMode", "TRIGGER_IF_IDLE"}});
  ASSERT_TRUE(added && added->ok) << (added ? added->text : added.error().render());

  const auto list = until_all_ended(road, 2);
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> outputs;
  for (const auto& [input, file] : list) {
    ASSERT_EQ(file.at("status").at("type"), "completed") << file.dump() << "\n" << road.process->stderr_text();
    ASSERT_EQ(file.at("outputFiles").size(), 1u) << file.dump();
    const std::string output = file.at("outputFiles")[0].at("path").get<std::string>();
    EXPECT_NE(output, road.clip.string());
    EXPECT_NE(output, users.string());
    EXPECT_TRUE(fs::exists(output)) << output;
    outputs.insert(output);
  }
  EXPECT_EQ(outputs.size(), 2u) << "each file has its own output";
  // "clip 1" is held by the user's file: clip.mp4 takes the next counter.
  EXPECT_EQ(list.at(road.clip.string()).at("outputFiles")[0].at("path"), (road.clips / "clip 2.mp4").string());
  EXPECT_EQ(list.at(users.string()).at("outputFiles")[0].at("path"), (road.clips / "clip 1 1.mp4").string());

  EXPECT_EQ(inode_of(users), users_inode);
  EXPECT_TRUE(test_support::read_file(users) == users_bytes) << "the user's file changed";
  std::set<std::string> expected{"clip.mp4", "clip 1.mp4"};
  for (const std::string& output : outputs) expected.insert(fs::path(output).filename().string());
  EXPECT_EQ(names_in(road.clips), expected) << "no backup, nothing else";
  road.stop();
}

// An input named with 250 bytes compresses: the intermediate files are named
// after the job, not the output. An output name longer than the file system
// takes fails its file before any process runs, and a relative output
// directory is refused where it is set.
TEST(OutputNamesE2e, ALongInputNameCompressesAndATooLongOutputNameFailsAlone) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  const std::string stem(246, 'l');
  const fs::path long_input = road.clips / (stem + ".mp4");
  fs::copy_file(road.clip, long_input);
  const json files = json::array({{{"absolutePath", road.clip.string()}}, {{"absolutePath", long_input.string()}}});
  auto added = road.client->call("feature_mf_handle_files",
                                 {{"files", files}, {"source", {{"type", "APP_MENU"}}}, {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added && added->ok) << (added ? added->text : added.error().render());

  std::string clip_id;
  while (clip_id.empty()) {
    auto event = road.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << road.process->stderr_text();
    const json listed = files_of(*event);
    for (const auto& [id, file] : listed.items())
      if (file.at("inputPath") == road.clip.string()) clip_id = id;
  }
  auto relative = road.client->call("feature_mf_set_file_output_directory",
                                    {{"fileId", clip_id}, {"params", {{"type", "custom"}, {"directory", "rel-out"}}}});
  ASSERT_TRUE(relative);
  EXPECT_FALSE(relative->ok) << relative->text;
  EXPECT_EQ(relative->error(), "output-directory-not-absolute directory=rel-out");

  const std::string too_long(256, 'n');
  auto named = road.client->call("feature_mf_set_file_output_filename",
                                 {{"fileId", clip_id}, {"params", {{"type", "specificName"}, {"name", too_long}}}});
  ASSERT_TRUE(named && named->ok) << (named ? named->text : named.error().render());
  auto triggered = road.client->call("feature_mf_trigger_processing", json::object());
  ASSERT_TRUE(triggered && triggered->ok) << (triggered ? triggered->text : triggered.error().render());

  const auto list = until_all_ended(road, 2);
  ASSERT_EQ(list.size(), 2u);
  const json& compressed = list.at(long_input.string());
  ASSERT_EQ(compressed.at("status").at("type"), "completed") << compressed.dump() << "\n"
                                                             << road.process->stderr_text();
  const fs::path output = road.clips / (stem + " 1.mp4");
  EXPECT_EQ(compressed.at("outputFiles")[0].at("path"), output.string());
  EXPECT_TRUE(fs::exists(output));

  const json& refused = list.at(road.clip.string()).at("status");
  EXPECT_EQ(refused.at("type"), "error") << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "output-file-name-too-long name=" + too_long) << refused.dump();
  EXPECT_FALSE(fs::exists(fs::current_path() / "rel-out"));
  EXPECT_EQ(names_in(road.clips), (std::set<std::string>{"clip.mp4", stem + ".mp4", stem + " 1.mp4"}));
  road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
