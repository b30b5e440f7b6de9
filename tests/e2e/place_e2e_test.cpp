// Where a user's files go when a compressed video is placed, through the real
// program: an output named like its input takes its place in one exchange,
// an input that changed while its job ran is never trashed or replaced, an
// intermediate file system that ran full fails the job before anything is
// placed, and a Trash that refuses the input leaves the finished job
// completed with a warning. The video extension re-encodes with the system's
// ffmpeg, then holds until the test opens its gate, so that the test can act
// on the input while the job runs.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "e2e/content_host.hpp"
#include "e2e/holding_extension.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "platform/keyring_session.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::count_of;
using test_support::names_in;
using nlohmann::json;

std::string bytes_of(const fs::path& path) { return test_support::read_file(path); }

// The program over the content host with the holding video extension, and a
// two-second clip in a folder of its own.
struct Placement {
  ContentHome home;
  fs::path clips = home.tmp.path() / "clips";
  fs::path clip = clips / "clip.mp4";
  fs::path gate = home.tmp.path() / "gate";
  fs::path trash = home.tmp.path() / "data" / "Trash" / "files";
  std::string original;
  Running program;
  std::vector<fs::path> mounts;

  Placement() = default;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement() {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // A tmpfs of `size` at `at`, made for the test; false without the right to mount.
  bool mount_tmpfs(const fs::path& at, const std::string& size) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounts.push_back(at);
    return true;
  }

  // Fails the calling test when a step fails; check `program.client` afterwards.
  void start() {
    auto served = home.serve();
    ASSERT_TRUE(served) << served.error().render();
    auto published = home.publish_manifest(
        features::remote_config_manifest::test::document(
            {{"predefined_presets", R"({"video":{"quality":{"type":"high"}},"image":{},"gif":{},"pdf":{}})"},
             {"presets_options",
              R"({"video":{"sections":[{"id":"quality","options":[{"id":"high","type":"singleSelect"}]}]},)"
              R"("image":{"sections":[]},"gif":{"sections":[]},"pdf":{"sections":[]}})"},
             {"dependencies_sideloaded", R"({"linux-x64":{"executables":[]}})"}}),
        1);
    ASSERT_TRUE(published) << published.error().render();
    const fs::path fixtures = home.tmp.path() / "fixtures";
    ASSERT_TRUE(write_holding_fixtures(fixtures, gate)) << "the main-road video extension changed";
    auto modules = home.publish_extensions(fixtures, 1);
    ASSERT_TRUE(modules) << modules.error().render();

    fs::create_directories(clips);
    // Lossless, so that its encode is surely smaller and gets placed: an
    // output that saves too little leaves the input as it is.
    const auto made = test_support::run_command(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v libx264 -qp 0 "
        "-pix_fmt yuv420p '" +
        clip.string() + "' 2>&1");
    ASSERT_TRUE(fs::exists(clip)) << made.output;
    original = bytes_of(clip);

    program.launch(home.start_with_config(), home.socket);
    ASSERT_TRUE(program.client);
    json status;
    initialise_until(*program.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
    ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << program.stderr_text();
  }

  // Adds the clip, gives it these file settings (command and parameters of
  // each) and starts it; its id.
  std::string add(const std::vector<std::pair<std::string, json>>& settings) {
    const json files = json::array({{{"absolutePath", clip.string()}}});
    auto added = program.call("feature_mf_handle_files",
                              {{"files", files}, {"source", {{"type", "APP_MENU"}}}, {"newFilesMode", "JUST_ADD"}});
    EXPECT_TRUE(added.ok) << added.text;
    const std::string id = next_entry().value("id", "");
    for (const auto& [command, params] : settings) {
      auto set = program.call("feature_mf_" + command, {{"fileId", id}, {"params", params}});
      EXPECT_TRUE(set.ok) << command << ": " << set.text;
    }
    auto triggered = program.call("feature_mf_trigger_processing");
    EXPECT_TRUE(triggered.ok) << triggered.text;
    return id;
  }

  // The clip's entry in the next list event (with its id), or an empty object.
  json next_entry() {
    auto event = program.client->wait_event("media-handler-files");
    EXPECT_TRUE(event) << event.error().render() << program.stderr_text();
    if (!event) return json::object();
    const json files = json::parse(event->get<std::string>());
    EXPECT_EQ(files.size(), 1u) << files.dump();
    if (files.size() != 1) return json::object();
    json entry = files.begin().value();
    entry["id"] = files.begin().key();
    return entry;
  }

  // Waits until the clip's job holds after its encode.
  bool wait_until_holding() {
    while (true) {
      const json entry = next_entry();
      if (entry.empty()) return false;
      const json& status = entry.at("status");
      if (status.at("type") == "processing" && status.at("stage").at("id") == "hold") return true;
      if (status.at("type") == "completed" || status.at("type") == "error") {
        ADD_FAILURE() << "the job ended before it held: " << entry.dump();
        return false;
      }
    }
  }

  void open_gate() { std::ofstream(gate) << "open"; }

  // The clip's entry once its job ended.
  json ended() {
    while (true) {
      const json entry = next_entry();
      if (entry.empty()) return entry;
      const std::string type = entry.at("status").at("type");
      if (type == "completed" || type == "error") return entry;
    }
  }

  // The job's history row: status, error details, output path.
  std::string history_until(const std::string& expected) {
    return home.query_until(home.extensions_database,
                            "SELECT status, ifnull(error_details, 'NULL'), ifnull(output_file_path, 'NULL') "
                            "FROM jobs_history;",
                            expected);
  }
};

using Settings = std::vector<std::pair<std::string, json>>;
const Settings kBeside{{"set_file_input_file_behaviour", {{"type", "moveToTrash"}}}};
const Settings kReplacing{{"set_file_output_filename", {{"type", "specificName"}, {"name", "clip"}}},
                          {"set_file_input_file_behaviour", {{"type", "moveToTrash"}}}};

TEST(PlacementE2e, AnOutputNamedLikeItsInputTakesItsPlaceAndTheOriginalGoesToTheTrash) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Placement place;
  place.start();
  ASSERT_TRUE(place.program.client);
  place.open_gate();
  place.add(kReplacing);
  const json entry = place.ended();
  ASSERT_EQ(entry.at("status").at("type"), "completed") << entry.dump() << place.program.stderr_text();
  ASSERT_EQ(entry.at("outputFiles").size(), 1u) << entry.dump();
  EXPECT_EQ(entry.at("outputFiles")[0].at("path"), place.clip.string());

  EXPECT_EQ(names_in(place.clips), std::vector<std::string>{"clip.mp4"});
  EXPECT_TRUE(bytes_of(place.clip) != place.original) << "the output is in the input's place";
  const auto trashed = names_in(place.trash);
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].starts_with("clip - BACKUP ") && trashed[0].ends_with(".mp4")) << trashed[0];
  EXPECT_TRUE(bytes_of(place.trash / trashed[0]) == place.original) << "the original is in the Trash";
  const std::string row = "success|NULL|" + place.clip.string() + "\n";
  EXPECT_EQ(place.history_until(row), row);
  place.program.stop();
}

// A newer file renamed over the input while its job runs: the job fails, the
// newer file stays where it is and out of the Trash, and the output lies
// beside it for the user to see, whatever name the output was given.
struct ChangedCase {
  const char* name;
  Settings settings;
};

class InputChanged : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(InputChanged, ANewerInputIsLeftWhereItIsAndTheJobFails) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Placement place;
  place.start();
  ASSERT_TRUE(place.program.client);
  place.add(GetParam().settings);
  ASSERT_TRUE(place.wait_until_holding());
  const fs::path newer = place.clips / "newer.part";
  std::ofstream(newer) << "a newer version";
  fs::rename(newer, place.clip);
  place.open_gate();

  const json entry = place.ended();
  const fs::path output = place.clips / "clip 1.mp4";
  const std::string error = "input-file-changed-during-processing path=" + place.clip.string() +
                            " output_path=" + output.string();
  ASSERT_EQ(entry.at("status").at("type"), "error") << entry.dump() << place.program.stderr_text();
  EXPECT_EQ(entry.at("status").at("error"), error);
  EXPECT_EQ(bytes_of(place.clip), "a newer version");
  EXPECT_EQ(names_in(place.clips), (std::vector<std::string>{"clip 1.mp4", "clip.mp4"}));
  EXPECT_GT(fs::file_size(output), 0u);
  EXPECT_EQ(names_in(place.trash), std::vector<std::string>{});
  const std::string row = "error|" + error + "|" + output.string() + "\n";
  EXPECT_EQ(place.history_until(row), row);
  place.program.stop();
}

INSTANTIATE_TEST_SUITE_P(Table, InputChanged,
                         ::testing::Values(ChangedCase{"named_like_the_input", kReplacing},
                                           ChangedCase{"named_by_the_preset", kBeside}),
                         test_support::CaseName());

// With the output in place, an input the Trash cannot take (deleted while its
// job ran, or on a tmpfs) leaves the job completed with its output: the
// failure is its warning, reported once, and the history row is written.
enum class Refusal { Deleted, OnTmpfs };

struct RefusalCase {
  const char* name;
  Refusal refusal;
  const char* reason;
};

class TrashRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TrashRefused, TheJobIsCompletedWithItsOutputAndAWarning) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  const RefusalCase& c = GetParam();
  Placement place;
  if (c.refusal == Refusal::OnTmpfs && !place.mount_tmpfs(place.clips, "16m")) {
    GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  }
  place.start();
  ASSERT_TRUE(place.program.client);
  if (c.refusal == Refusal::OnTmpfs) place.open_gate();
  const std::string id = place.add(kBeside);
  if (c.refusal == Refusal::Deleted) {
    ASSERT_TRUE(place.wait_until_holding());
    fs::remove(place.clip);
    place.open_gate();
  }

  const json entry = place.ended();
  const fs::path output = place.clips / "clip 1.mp4";
  ASSERT_EQ(entry.at("status").at("type"), "completed") << entry.dump() << place.program.stderr_text();
  ASSERT_EQ(entry.at("outputFiles").size(), 1u) << entry.dump();
  EXPECT_EQ(entry.at("outputFiles")[0].at("path"), output.string());
  EXPECT_GT(fs::file_size(output), 0u);
  if (c.refusal == Refusal::OnTmpfs) {
    EXPECT_TRUE(bytes_of(place.clip) == place.original) << "the input is kept";
  }
  EXPECT_EQ(names_in(place.trash), std::vector<std::string>{});

  const std::string warning = "trash-delete-error path=" + place.clip.string() + ": " + c.reason;
  // The list shows it on the file.
  EXPECT_EQ(entry.at("status").value("warning", ""), warning) << entry.dump();
  const std::string row = "success|" + warning + "|" + output.string() + "\n";
  EXPECT_EQ(place.history_until(row), row);
  // The finished job carries the warning.
  EXPECT_EQ(place.home.query(place.home.extensions_database,
                             "SELECT count(*) FROM debug_traces WHERE job_id = '" + id +
                                 "' AND json_extract(event, '$.type') = 'JobUpdated' AND event LIKE '%" + c.reason +
                                 "%';"),
            "1\n");
  EXPECT_EQ(count_of(place.program.stderr_text(), "finalize-input-trash-error"), 1u) << place.program.stderr_text();
  place.program.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrashRefused,
    ::testing::Values(RefusalCase{"deleted_while_running", Refusal::Deleted, "No such file or directory"},
                      RefusalCase{"on_a_tmpfs", Refusal::OnTmpfs, "Trashing on system internal mounts is not supported"}),
    test_support::CaseName());

// The intermediate outputs on a file system too small for the encode: ffmpeg
// says "No space left on device" and still exits 0; the stage fails, nothing
// is placed, and the original is neither trashed nor replaced.
TEST(PlacementE2e, AFullIntermediateFileSystemFailsTheStageAndKeepsTheOriginal) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Placement place;
  const fs::path intermediate = place.home.cache / "intermediate-output";
  if (!place.mount_tmpfs(intermediate, "4k")) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  place.start();
  ASSERT_TRUE(place.program.client);
  place.open_gate();
  place.add(kReplacing);

  const json entry = place.ended();
  ASSERT_EQ(entry.at("status").at("type"), "error") << entry.dump() << place.program.stderr_text();
  const std::string error = entry.at("status").at("error");
  EXPECT_TRUE(error.starts_with("intermediate-output-disk-full path=" + intermediate.string() + "/")) << error;
  EXPECT_EQ(entry.at("status").at("stage").at("id"), "encode");
  EXPECT_EQ(names_in(place.clips), std::vector<std::string>{"clip.mp4"});
  EXPECT_TRUE(bytes_of(place.clip) == place.original) << "the original is kept";
  EXPECT_EQ(names_in(place.trash), std::vector<std::string>{});
  const std::string row = "error|" + error + "|NULL\n";
  EXPECT_EQ(place.history_until(row), row);
  place.program.stop();
}

// A hidden copy that a killed run left beside the user's files is gone after
// the next start; a file of the user's that its record names stays.
TEST(PlacementE2e, HiddenCopiesAKilledRunLeftAreRemovedAtTheNextStart) {
  PrivateHome home;
  const fs::path clips = home.tmp.path() / "clips";
  fs::create_directories(clips);
  const fs::path part = clips / ".quenlo-file_x-1.part";
  const fs::path users = clips / "clip.mp4";
  std::ofstream(part) << "half";
  std::ofstream(users) << "mine";
  const fs::path records = home.data / "unfinished-placements";
  fs::create_directories(records);
  std::ofstream(records / "file_x") << part.string() << "\n" << users.string() << "\n";

  Running program(home);
  ASSERT_TRUE(program.client);
  EXPECT_TRUE(eventually([&] { return !fs::exists(records / "file_x"); }, test_support::default_timeout))
      << program.stderr_text();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(users));
  program.stop();
}

// A user's file added under the output's name while the job runs is never
// moved aside for it: the output goes to a name nothing else holds.
TEST(PlacementE2e, AFileAddedUnderTheOutputsNameWhileTheJobRunsKeepsItsPlace) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Placement place;
  place.start();
  ASSERT_TRUE(place.program.client);
  const std::string id = place.add({});
  ASSERT_TRUE(place.wait_until_holding());
  const fs::path users = place.clips / "clip 1.mp4";
  std::ofstream(users) << "the user's own clip 1";
  auto added = place.program.call("feature_mf_handle_files",
                                  {{"files", json::array({{{"absolutePath", users.string()}}})},
                                   {"source", {{"type", "APP_MENU"}}},
                                   {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added.ok) << added.text;
  place.open_gate();

  json entry;
  while (true) {
    auto event = place.program.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << place.program.stderr_text();
    const json files = json::parse(event->get<std::string>());
    if (!files.contains(id)) continue;
    entry = files.at(id);
    const std::string type = entry.at("status").at("type");
    if (type == "completed" || type == "error") break;
  }
  ASSERT_EQ(entry.at("status").at("type"), "completed") << entry.dump() << place.program.stderr_text();
  ASSERT_EQ(entry.at("outputFiles").size(), 1u) << entry.dump();
  const fs::path output = entry.at("outputFiles")[0].at("path").get<std::string>();
  EXPECT_NE(output, users);
  EXPECT_EQ(output.parent_path(), place.clips);
  EXPECT_GT(fs::file_size(output), 0u);
  EXPECT_TRUE(bytes_of(users) == "the user's own clip 1") << "the user's file is untouched";
  for (const auto& name : names_in(place.clips)) EXPECT_EQ(name.find("BACKUP"), std::string::npos) << name;
  place.program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
