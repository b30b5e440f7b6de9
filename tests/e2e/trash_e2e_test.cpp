// An original that leaves its folder, through the real program: the job's
// history row naming the file that took its place is on the disk before the
// original goes to the Trash or is replaced, also when the program is killed
// at any moment; an input another program has open stays; an output waiting
// to replace its input never shows under a name of its own; every job that
// ran has its row; and ffmpeg's progress is never read as its error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/case_name.hpp"
#include "support/files.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::names_in;

// "%2F" and the like back to their bytes, as the Trash's info files escape paths.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Each file in the Trash, with the path its info file says it came from.
std::map<std::string, fs::path> trashed_originals(const fs::path& trash) {
  std::map<std::string, fs::path> out;
  for (const std::string& name : names_in(trash / "files")) {
    std::ifstream info(trash / "info" / (name + ".trashinfo"));
    std::string line;
    while (std::getline(info, line))
      if (line.starts_with("Path=")) out[name] = unescaped(line.substr(5));
    if (!out.contains(name)) out[name] = fs::path();
  }
  return out;
}

// The rows of the history: input path to "status|details|output path".
std::map<std::string, std::string> history(const PrivateHome& home) {
  std::map<std::string, std::string> out;
  std::istringstream rows(home.query(home.extensions_database,
                                     "SELECT input_file_path || char(9) || status || '|' || "
                                     "ifnull(error_details, 'NULL') || '|' || ifnull(output_file_path, 'NULL') "
                                     "FROM jobs_history;"));
  std::string row;
  while (std::getline(rows, row)) {
    const auto tab = row.find('\t');
    if (tab != std::string::npos) out[row.substr(0, tab)] = row.substr(tab + 1);
  }
  return out;
}

// The program started again in the road's home, initialised; `extra` goes
// into its environment.
void restart(MainRoad& road, const Env& extra = {}) {
  road.program.client.reset();
  road.program.launch(road.home.start_with_config(extra), road.home.socket);
  ASSERT_TRUE(road.client);
  json status;
  initialise_until(*road.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
  ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << road.program.stderr_text();
}

// Hands the files over with their settings and starts them.
void add(Running& program, const std::vector<fs::path>& inputs, const json& params) {
  json files = json::array();
  for (const fs::path& input : inputs) files.push_back({{"absolutePath", input.string()}, {"params", params}});
  auto added = program.call("feature_mf_handle_files",
                            {{"files", files},
                             {"source", {{"type", "MAIN_WINDOW"}, {"alt_pressed", false}}},
                             {"newFilesMode", "TRIGGER_IF_IDLE"}});
  ASSERT_TRUE(added.ok) << added.text << program.stderr_text();
}

// The list entry of `input` once its job ended; empty when no event came.
json ended(Running& program, const fs::path& input) {
  while (true) {
    auto event = program.client->wait_event("media-handler-files");
    EXPECT_TRUE(event) << event.error().render() << program.stderr_text();
    if (!event) return json::object();
    const json files = files_of(*event);
    for (const auto& [id, file] : files.items()) {
      const std::string type = file.at("status").at("type");
      if (file.at("inputPath") == input.string() && (type == "completed" || type == "error")) return file;
    }
  }
}

// File systems mounted for one test, taken away after it.
struct Mounts {
  std::vector<fs::path> points;
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // A tmpfs of `size` at `at`; false without the right to mount.
  bool tmpfs(const fs::path& at, const std::string& size) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    points.push_back(at);
    return true;
  }
};

const json kToTrash = {{"inputFileBehaviour", {{"type", "moveToTrash"}}}};
const json kReplacing = {{"outputFileName", {{"type", "specificName"}, {"name", "clip"}}},
                         {"inputFileBehaviour", {{"type", "moveToTrash"}}}};

constexpr int kRounds = 3;
constexpr int kJobs = 50;

// Rounds of 50 jobs that move their inputs to the Trash, the program killed
// while they run and started again: every input the Trash holds has its
// row, which names an output that is there.
TEST(TrashE2e, EveryTrashedInputHasTheRowOfItsOutputAfterKills) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  const fs::path trash = road.home.tmp.path() / "data" / "Trash";

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) restart(road);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path dir = road.clips / ("round-" + std::to_string(round));
    fs::create_directories(dir);
    std::vector<fs::path> inputs;
    for (int i = 0; i < kJobs; ++i) {
      inputs.push_back(dir / ("clip-" + std::to_string(i) + ".mp4"));
      fs::copy_file(road.clip, inputs.back());
    }
    const std::size_t before = names_in(trash / "files").size();
    add(road.program, inputs, kToTrash);
    // Killed once a few inputs are in the Trash, at a later point each round.
    const std::size_t wanted = before + 2 + 4 * static_cast<std::size_t>(round);
    ASSERT_TRUE(test_support::eventually([&] { return names_in(trash / "files").size() >= wanted; },
                                         test_support::default_timeout, std::chrono::milliseconds(5)))
        << road.program.stderr_text();
    ASSERT_TRUE(road.process->signal(SIGKILL));
    EXPECT_EQ(road.process->wait(), -SIGKILL);
  }

  const std::map<std::string, fs::path> originals = trashed_originals(trash);
  ASSERT_GE(originals.size(), static_cast<std::size_t>(kRounds * 2));
  const std::map<std::string, std::string> rows = history(road.home);
  std::set<std::string> missing;
  for (const auto& [name, original] : originals) {
    auto row = rows.find(original.string());
    const bool named = row != rows.end() && row->second.starts_with("success|") &&
                       fs::exists(row->second.substr(row->second.rfind('|') + 1));
    if (!named) missing.insert(original.string());
  }
  EXPECT_EQ(missing, std::set<std::string>{}) << missing.size() << " of " << originals.size()
                                              << " trashed inputs have no row naming their output";
}

// Another program holds the input open for writing while its job runs: the
// input is kept where it is, the output lies beside it, and the job
// completes with the warning that the input was not moved.
struct OpenCase {
  const char* name;
  json params;
};

class InputOpenElsewhere : public ::testing::TestWithParam<OpenCase> {};

TEST_P(InputOpenElsewhere, TheInputStaysAndTheJobCompletesWithAWarning) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  const std::string original = test_support::read_file(road.clip);
  const int writer = ::open(road.clip.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  add(road.program, {road.clip}, GetParam().params);
  const json entry = ended(road.program, road.clip);
  ::close(writer);

  ASSERT_EQ(entry.at("status").at("type"), "completed") << entry.dump() << road.program.stderr_text();
  const std::string warning = "trash-delete-error path=" + road.clip.string() + ": file-open-elsewhere";
  EXPECT_EQ(entry.at("status").value("warning", ""), warning) << entry.dump();
  EXPECT_TRUE(test_support::read_file(road.clip) == original) << "the input is kept as it was";
  ASSERT_EQ(entry.at("outputFiles").size(), 1u) << entry.dump();
  const fs::path output = entry.at("outputFiles")[0].at("path").get<std::string>();
  EXPECT_NE(output, road.clip);
  EXPECT_EQ(output.parent_path(), road.clips);
  EXPECT_GT(fs::file_size(output), 0u);
  EXPECT_EQ(names_in(road.home.tmp.path() / "data" / "Trash" / "files"), std::vector<std::string>{});
  const std::string row = "success|" + warning + "|" + output.string();
  EXPECT_EQ(road.home.query_until(road.home.extensions_database,
                                  "SELECT status || '|' || error_details || '|' || output_file_path FROM jobs_history;",
                                  row + "\n"),
            row + "\n");
  road.stop();
}

INSTANTIATE_TEST_SUITE_P(Table, InputOpenElsewhere,
                         ::testing::Values(OpenCase{"beside_its_output", kToTrash},
                                           OpenCase{"to_be_replaced", kReplacing}),
                         test_support::CaseName());

// The program killed as an output named like its input is about to take its
// place, or has just taken it: after the next start, the folder holds the
// original under its own name or, once exchanged, the output there and the
// original under its backup name; never a hidden copy, never the output
// under the backup name. The row naming the output was written first.
struct KillCase {
  const char* name;
  const char* point;
  bool exchanged;
};

class KilledWhileReplacing : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledWhileReplacing, TheFolderTellsTheOriginalFromTheOutput) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  const KillCase& c = GetParam();
  MainRoad road;
  road.start();
  ASSERT_TRUE(road.client);
  road.stop();
  restart(road, {{"QUENLO_TEST_KILL_AT", c.point}});
  if (::testing::Test::HasFatalFailure()) return;
  const std::string original = test_support::read_file(road.clip);
  add(road.program, {road.clip}, kReplacing);
  ASSERT_EQ(road.process->wait(), -SIGKILL) << "the program was not killed at " << c.point;
  const std::string row = "success|NULL|" + road.clip.string();
  EXPECT_EQ(history(road.home)[road.clip.string()], row);

  restart(road);
  if (::testing::Test::HasFatalFailure()) return;
  // The next start takes away what the killed run left.
  const fs::path records = road.home.data / "unfinished-placements";
  EXPECT_TRUE(test_support::eventually([&] { return names_in(records).empty(); }, test_support::default_timeout))
      << names_in(records).size() << road.program.stderr_text();
  const std::vector<std::string> names = names_in(road.clips);
  if (c.exchanged) {
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_TRUE(names[0].starts_with("clip - BACKUP ") && names[0].ends_with(".mp4")) << names[0];
    EXPECT_TRUE(test_support::read_file(road.clips / names[0]) == original) << "the backup name holds the original";
    EXPECT_EQ(names[1], "clip.mp4");
    EXPECT_TRUE(test_support::read_file(road.clip) != original) << "the output is in the input's place";
  } else {
    EXPECT_EQ(names, std::vector<std::string>{"clip.mp4"});
    EXPECT_TRUE(test_support::read_file(road.clip) == original) << "the original is untouched";
  }
  road.stop();
}

INSTANTIATE_TEST_SUITE_P(Table, KilledWhileReplacing,
                         ::testing::Values(KillCase{"before_the_exchange", "before-exchange", false},
                                           KillCase{"after_the_exchange", "after-exchange", true}),
                         test_support::CaseName());

// An output directory with no space left: the output cannot be placed, the
// job fails, and its row says so like any other failure's.
TEST(TrashE2e, AJobWhoseOutputFindsNoSpaceWritesItsRow) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  Mounts mounts;
  const fs::path full = road.home.tmp.path() / "full";
  if (!mounts.tmpfs(full, "64k")) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  {
    std::ofstream filler(full / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  road.start();
  ASSERT_TRUE(road.client);
  const std::string original = test_support::read_file(road.clip);
  add(road.program, {road.clip}, {{"outputDirectory", {{"type", "custom"}, {"directory", full.string()}}}});

  const json entry = ended(road.program, road.clip);
  ASSERT_EQ(entry.at("status").at("type"), "error") << entry.dump() << road.program.stderr_text();
  const std::string error = entry.at("status").at("error");
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(names_in(full), std::vector<std::string>{"filler"});
  EXPECT_TRUE(test_support::read_file(road.clip) == original);
  const std::string row = "error|" + error + "|NULL";
  EXPECT_EQ(road.home.query_until(road.home.extensions_database,
                                  "SELECT status || '|' || error_details || '|' || ifnull(output_file_path, 'NULL') "
                                  "FROM jobs_history;",
                                  row + "\n"),
            row + "\n");
  road.stop();
}

// The main-road extensions in `dir`, the video one reporting its progress
// on standard output as the predefined one does; false when the fixture no
// longer reads as expected.
bool write_progress_fixtures(const fs::path& dir) {
  fs::create_directories(dir);
  for (const std::string& name : kPredefinedExtensions)
    fs::copy_file(fs::path(QUENLO_MAINROAD_FIXTURES) / (name + ".mjs"), dir / (name + ".mjs"));
  std::string video = test_support::read_file(dir / "video-optimizer.mjs");
  const std::string args = R"("-an", c.files.out])";
  const auto at = video.find(args);
  if (at == std::string::npos) return false;
  video.replace(at, args.size(), R"("-an", "-progress", "pipe:1", "-nostats", c.files.out])");
  std::ofstream(dir / "video-optimizer.mjs", std::ios::trunc) << video;
  return true;
}

// A stage that fails because its intermediate file system ran full, while
// ffmpeg reports fps=0.00 in its progress: the failure has no frame-rate
// kind (nor any other).
TEST(TrashE2e, AFullIntermediateDiskIsNoFrameRateError) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  MainRoad road;
  Mounts mounts;
  if (!mounts.tmpfs(road.home.cache / "intermediate-output", "4k"))
    GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  const fs::path fixtures = road.home.tmp.path() / "fixtures";
  ASSERT_TRUE(write_progress_fixtures(fixtures)) << "the main-road video extension changed";
  road.start(std::nullopt, fixtures);
  ASSERT_TRUE(road.client);
  add(road.program, {road.clip}, json::object());

  const json entry = ended(road.program, road.clip);
  ASSERT_EQ(entry.at("status").at("type"), "error") << entry.dump() << road.program.stderr_text();
  EXPECT_TRUE(entry.at("status").at("error").get<std::string>().starts_with("intermediate-output-disk-full path="))
      << entry.dump();
  bool progress_seen = false;
  for (const json& line : entry.at("status").at("relevantStdout")) progress_seen |= line == "fps=0.00";
  EXPECT_TRUE(progress_seen) << "ffmpeg's progress is among the stage's lines: " << entry.dump();
  EXPECT_TRUE(entry.at("status").value("errorKind", json()).is_null()) << entry.dump();
  road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
