// Watched folders through the real binary, as a careless or hostile user
// would use them: outputs written to the folder under another spelling of
// it, a burst of files copied at once, writers that pause, a loop of links,
// a folder that goes and comes back, a program killed mid-job, and a watch
// list with repeated or NUL-holding names.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/holding_extension.hpp"
#include "e2e/main_road.hpp"
#include "e2e/watchdirectories_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/files.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::count_of;
using test_support::names_in;

// Each path with `suffix`, sorted, one a line: as the history lists them.
std::string lines(std::vector<fs::path> paths, const std::string& suffix = "") {
  std::vector<std::string> texts;
  for (const fs::path& path : paths) texts.push_back(path.string() + suffix);
  std::ranges::sort(texts);
  std::string out;
  for (const std::string& text : texts) out += text + "\n";
  return out;
}

// How many reports standard error tells of whose line holds `text`, those
// folded into the count of repeats of the line before included.
std::size_t reports_of(const std::string& stderr_text, const std::string& text) {
  std::istringstream in(stderr_text);
  std::size_t reports = 0;
  bool after = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ERROR ")) continue;
    const auto repeated = line.find(" repeated ");
    if (line.find(text) != std::string::npos) {
      ++reports;
      after = true;
    } else if (after && repeated != std::string::npos && line.ends_with(" more time")) {
      reports += 1;
    } else if (after && repeated != std::string::npos && line.ends_with(" more times")) {
      reports += std::stoul(line.substr(repeated + 10));
    } else {
      after = false;
    }
  }
  return reports;
}

// How long a wait for jobs' rows may last: the encoders' jobs share a
// loaded machine with the rest of the suite.
constexpr std::chrono::milliseconds kJobsLimit = std::chrono::seconds(120);

// The program over the main-road fixtures, with folders to watch under `w`.
struct Watched {
  MainRoad road;
  fs::path w = road.home.tmp.path() / "w";
  // The start-up's reload is the first.
  std::size_t reloads = 1;

  void start(const fs::path& fixtures = QUENLO_MAINROAD_FIXTURES) {
    fs::create_directories(w);
    road.start(std::nullopt, fixtures);
  }
  test_support::Answer call(std::string_view cmd, const json& args = json::object()) {
    return road.program.call(cmd, args);
  }
  // The list, then the switch; waits until both reloads have ended (an
  // earlier one may find watching on already, a later one would take a file
  // copied meanwhile for its baseline).
  void watch(const std::vector<fs::path>& folders) {
    json list = json::array();
    for (const fs::path& folder : folders) list.push_back(folder.string());
    ASSERT_EQ(said(call("feature_usersettings_set_watch_directories", {{"directories", list}})), "= " + list.dump());
    ASSERT_EQ(said(call("feature_usersettings_set_enable_watch_directories", {{"enabled", true}})), "= true");
    reloads += 2;
    ASSERT_EQ(after_reloads(road, reloads), std::to_string(folders.size()));
  }
  // Started, watching `folder` alone.
  void start_watching(const fs::path& folder, const fs::path& fixtures = QUENLO_MAINROAD_FIXTURES) {
    start(fixtures);
    ASSERT_TRUE(road.client);
    fs::create_directories(folder);
    watch({folder});
  }
  void output_to(const fs::path& folder, const std::string& directory) {
    const json params = {{"type", "custom"}, {"directory", directory}};
    ASSERT_EQ(said(call("feature_watchdirectories_set_output_directory",
                        {{"directory", folder.string()}, {"params", params}})),
              "= null");
  }
  // The history's rows, "input|status" (or `columns`) a line, by input and start.
  std::string history(const std::string& columns = "input_file_path || '|' || status",
                      const std::string& where = "1") const {
    return road.home.query(road.home.extensions_database, "SELECT " + columns + " FROM jobs_history WHERE " + where +
                                                              " ORDER BY input_file_path, time_started;");
  }
  // The history once it is `expected`; the last read otherwise. Rows are
  // what tells a job ended: the list may skip a state a newer one replaced.
  std::string history_until(const std::string& expected,
                            std::chrono::milliseconds limit = kJobsLimit,
                            const std::string& columns = "input_file_path || '|' || status",
                            const std::string& where = "1") const {
    std::string out;
    eventually([&] { return (out = history(columns, where)) == expected; }, limit, std::chrono::milliseconds(300));
    return out;
  }
  // The inputs listed now, sorted: on a client of its own, which hears the
  // list's state again and nothing of what was sent before.
  std::vector<std::string> listed_now() {
    road.program.client.reset();
    auto connected = test_support::IpcClient::connect(road.home.socket, test_support::default_timeout, &*road.process);
    EXPECT_TRUE(connected) << connected.error().render();
    if (!connected) return {};
    road.program.client.emplace(std::move(*connected));
    EXPECT_TRUE(call("feature_mf_force_request_media_files_state").ok);
    auto event = road.client->wait_event("media-handler-files");
    EXPECT_TRUE(event) << event.error().render();
    if (!event) return {};
    std::vector<std::string> inputs;
    const json files = files_of(*event);
    for (const auto& [id, file] : files.items()) inputs.push_back(file.at("inputPath"));
    std::ranges::sort(inputs);
    return inputs;
  }
  std::string stderr_text() const { return road.program.stderr_text(); }
  // Waits until standard error holds `text` `times` times.
  bool told(const std::string& text, std::size_t times) const {
    return eventually([&] { return count_of(stderr_text(), text) >= times; }, test_support::default_timeout);
  }
};

// Every spelling of a folder the user may give as its output directory, and
// a folder watched through a link with its outputs in the real one: each
// clip is compressed once and its output is never taken up, so the count
// of jobs stays at one per clip.
TEST(WatchedFoldersE2e, AnOutputUnderAnotherSpellingOfItsFolderIsNeverCompressedAgain) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Watched t;
  t.start();
  ASSERT_TRUE(t.road.client);
  // Outputs in a folder below the watched one are candidates too.
  ASSERT_EQ(said(t.call("feature_usersettings_set_drop_directories_depth", {{"depth", {{"type", "unlimited"}}}})),
            R"(= {"type":"unlimited"})");
  const fs::path real = t.w / "real";
  const fs::path link = t.w / "link";
  fs::create_directories(real / "compressed");
  fs::create_directory_symlink(real, link);
  const struct {
    const char* name;
    fs::path watched;
    std::string output_directory;
    fs::path outputs_in;
  } cases[] = {
      {"dot", t.w / "dot", (t.w / "dot").string() + "/.", t.w / "dot"},
      {"slashes", t.w / "slashes", (t.w / "slashes").string() + "//", t.w / "slashes"},
      {"up and back", t.w / "back", (t.w / "back").string() + "/../back", t.w / "back"},
      {"a link to it", t.w / "linked", (t.w / "to-linked").string(), t.w / "linked"},
      {"watched through a link", link, (real / "compressed").string(), real / "compressed"},
  };
  std::vector<fs::path> folders;
  for (const auto& c : cases) {
    fs::create_directories(c.outputs_in);
    folders.push_back(c.watched);
  }
  fs::create_directory_symlink(t.w / "linked", t.w / "to-linked");
  t.watch(folders);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<fs::path> clips;
  for (const auto& c : cases) {
    t.output_to(c.watched, c.output_directory);
    clips.push_back(c.watched / "clip.mp4");
  }
  for (const fs::path& clip : clips) fs::copy_file(t.road.clip, clip);
  ASSERT_EQ(t.history_until(lines(clips, "|success")), lines(clips, "|success")) << t.stderr_text();

  // A marker once every output is in place: an output taken for a new file
  // would have been handed over with it or before it.
  const fs::path marker = t.w / "dot" / "marker.mp4";
  fs::copy_file(t.road.clip, marker);
  clips.push_back(marker);
  EXPECT_EQ(t.history_until(lines(clips, "|success")), lines(clips, "|success")) << t.stderr_text();
  EXPECT_EQ(t.listed_now(), std::vector<std::string>{marker.string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "clip.mp4" and one output named "clip <counter>.mp4"; an output
    // compressed again would add a counter.
    std::size_t outputs = 0;
    for (const std::string& name : names_in(c.outputs_in)) {
      if (!name.starts_with("clip ")) continue;
      ++outputs;
      EXPECT_EQ(count_of(name, " "), 1u) << name;
    }
    EXPECT_EQ(outputs, 1u);
  }
  EXPECT_EQ(t.history(), lines(clips, "|success"));
  t.road.stop();
}

// The image extension of these tests: its output is the input's first 64
// bytes, so that each of many jobs is cheap and saves enough to be placed.
constexpr const char* kCuttingImages = R"(export default {
  extensionMetadata() {
    return { name: "images-optimizer", version: 1, description: "Keeps an image's start", supportedMediaType: "image" };
  },
  extensionVariables() {
    return {};
  },
  checkExtensionSupportsFile(c) {
    return c.filesParams.inputFileExtension === "png";
  },
  prepareExecutables() {
    return { sh: { absolutePath: "/bin/sh", healthcheck: { exitCode: 0, args: ["-c", "true"] } } };
  },
  prepareStages(c) {
    return {
      stages: [{ id: "cut", executableId: "sh" }],
      files: { out: { type: "output", nameWithExtension: c.filesParams.outputFileName + ".png" } },
    };
  },
  makeStageArgs(c) {
    return ["-c", 'head -c 64 "$0" > "$1"', c.files.input, c.files.out];
  },
  onNewLine() {
    return { type: "skip" };
  },
  onExit(c) {
    if (c.output.type === "code" && c.output.code === 0) return { type: "complete" };
    return { type: "error", error: "sh ended with " + JSON.stringify(c.output) };
  },
};
)";

constexpr int kBurst = 500;
constexpr std::chrono::minutes kBurstLimit{8};

// 500 images copied into a folder by one cp: the first that settles runs
// alone, the others then replace the idle list; no output, also of a job
// that left the list, is compressed again.
TEST(WatchedFoldersE2e, ABurstOfFilesCopiedByOneCpHasNoOutputCompressedAgain) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Watched t;
  const fs::path fixtures = t.road.home.tmp.path() / "fixtures";
  fs::create_directories(fixtures);
  for (const std::string& name : kPredefinedExtensions)
    if (name != "images-optimizer")
      fs::copy_file(fs::path(QUENLO_MAINROAD_FIXTURES) / (name + ".mjs"), fixtures / (name + ".mjs"));
  std::ofstream(fixtures / "images-optimizer.mjs") << kCuttingImages;
  const fs::path folder = t.w / "burst";
  t.start_watching(folder, fixtures);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(t.call("feature_usersettings_set_concurrent_jobs", {{"mediaType", "image"}, {"concurrentJobs", 8}}).ok);

  const fs::path staged = t.road.home.tmp.path() / "staged";
  fs::create_directories(staged);
  const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i color=c=teal:s=24x24 -frames:v 1 "
                                              "-compression_level 0 '" + (staged / "b.png").string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(staged / "b.png")) << made.output;
  std::vector<fs::path> inputs;
  for (int i = 0; i < kBurst; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "b%03d.png", i);
    fs::copy_file(staged / "b.png", staged / name);
    inputs.push_back(folder / name);
  }
  fs::remove(staged / "b.png");
  const auto copied = test_support::run_command("cp '" + staged.string() + "'/*.png '" + folder.string() + "' 2>&1");
  ASSERT_EQ(copied.output, "");

  const std::string all = lines(inputs, "|success");
  ASSERT_EQ(t.history_until(all, kBurstLimit), all) << t.stderr_text();
  const fs::path marker = folder / "zz-marker.png";
  fs::copy_file(inputs.front(), marker);
  inputs.push_back(marker);
  EXPECT_EQ(t.history_until(lines(inputs, "|success")), lines(inputs, "|success"));
  EXPECT_EQ(t.listed_now(), std::vector<std::string>{marker.string()});
  // Each input beside one output named "<input> <counter>.png"; an output
  // compressed again would add a second counter.
  std::size_t outputs = 0;
  for (const std::string& name : names_in(folder)) {
    outputs += count_of(name, " ");
    EXPECT_LE(count_of(name, " "), 1u) << name;
  }
  EXPECT_EQ(outputs, inputs.size());
  t.road.stop();
}

// Writes `bytes` to `path` in `pieces` with a pause after each but the last;
// the file stays open throughout, or is opened again for each piece.
void write_slowly(const fs::path& path, const std::string& bytes, int pieces, bool reopen) {
  const std::size_t size = bytes.size() / static_cast<std::size_t>(pieces) + 1;
  std::ofstream out;
  for (int k = 0; k < pieces; ++k) {
    if (!out.is_open()) out.open(path, std::ios::binary | std::ios::app);
    const std::size_t from = static_cast<std::size_t>(k) * size;
    if (from < bytes.size()) out.write(bytes.data() + from, static_cast<std::streamsize>(std::min(size, bytes.size() - from)));
    out.flush();
    if (reopen) out.close();
    if (k + 1 < pieces) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

double duration_of(const fs::path& path) {
  const std::string text = test_support::run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                                     path.string() + "' 2>&1")
                               .output;
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// Writers that pause between the pieces of a clip: one that keeps a plain
// and one that keeps a fragmented MP4 open is handed over once it closed the
// file, whole; a file opened again for each piece fails while half written
// and is looked at again each time it changes, until its whole run completes.
TEST(WatchedFoldersE2e, AFileIsHandedOverOnceItsWriterHasClosedIt) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Watched t;
  const fs::path folder = t.w / "written";
  t.start_watching(folder);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path plain = t.road.clips / "plain.mp4";
  const fs::path fragmented = t.road.clips / "fragmented.mp4";
  const std::string source = "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=3:size=160x120:rate=10 -g 5 "
                             "-pix_fmt yuv420p ";
  test_support::run_command(source + "'" + plain.string() + "' 2>&1");
  test_support::run_command(source + "-movflags frag_keyframe+empty_moov '" + fragmented.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(plain) && fs::exists(fragmented));

  const struct {
    fs::path source;
    fs::path written;
    bool reopen;
  } writers[] = {
      {plain, folder / "plain.mp4", false},
      {fragmented, folder / "fragmented.mp4", false},
      {plain, folder / "reopened.mp4", true},
  };
  std::vector<std::thread> threads;
  for (const auto& w : writers)
    threads.emplace_back(write_slowly, w.written, test_support::read_file(w.source), 4, w.reopen);
  for (std::thread& thread : threads) thread.join();

  // The held writers' files: one job each, of the whole file.
  const std::string sized = "input_file_path || '|' || status || '|' || input_file_size_bytes";
  const std::string expected = writers[1].written.string() + "|success|" + std::to_string(fs::file_size(fragmented)) +
                               "\n" + writers[0].written.string() + "|success|" + std::to_string(fs::file_size(plain)) +
                               "\n";
  EXPECT_EQ(t.history_until(expected, kJobsLimit, sized, "input_file_path NOT LIKE '%reopened%'"),
            expected)
      << t.stderr_text();
  const std::string output = t.history("output_file_path", "input_file_path LIKE '%fragmented%'");
  EXPECT_GT(duration_of(output.substr(0, output.find('\n'))), 2.5) << output;
  // The file opened again for each piece may fail on the way: its last job
  // ran on all of it.
  const std::string last = writers[2].written.string() + "|success|" + std::to_string(fs::file_size(plain));
  EXPECT_TRUE(eventually(
      [&] {
        const std::string rows = t.history(sized, "input_file_path LIKE '%reopened%'");
        return rows.ends_with(last + "\n");
      },
      kJobsLimit, std::chrono::milliseconds(300)))
      << t.history(sized) << t.stderr_text();
  t.road.stop();
}

// Two links that point at each other, between files that sort before and
// after them: each link is reported once, the files go on, and a link that
// is replaced is looked at again.
TEST(WatchedFoldersE2e, ALoopOfLinksIsReportedOnceAndTheOtherFilesGoOn) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Watched t;
  const fs::path folder = t.w / "looped";
  t.start_watching(folder);
  if (::testing::Test::HasFatalFailure()) return;

  const fs::path one = folder / "loop-1.mp4";
  const fs::path two = folder / "loop-2.mp4";
  fs::create_symlink(two, one);
  fs::create_symlink(one, two);
  const fs::path first = folder / "a.mp4";
  const fs::path after = folder / "z.mp4";
  fs::copy_file(t.road.clip, first);
  fs::copy_file(t.road.clip, after);
  ASSERT_EQ(t.history_until(lines({first, after}, "|success")), lines({first, after}, "|success"))
      << t.stderr_text();
  const fs::path marker = folder / "m.mp4";
  fs::copy_file(t.road.clip, marker);
  ASSERT_EQ(t.history_until(lines({first, after, marker}, "|success")), lines({first, after, marker}, "|success"));

  const std::string text = t.stderr_text();
  for (const fs::path& link : {one, two})
    EXPECT_EQ(count_of(text, "watch-directories-symlink-target-error path=" + link.string() + ":"), 1u) << text;
  EXPECT_EQ(count_of(text, "watch-directories-settle-pending-paths-error repeated"), 0u) << text;

  // Set aside until it changes: made a link to a clip, it is taken up.
  fs::remove(one);
  fs::create_symlink(first, one);
  EXPECT_EQ(t.history_until(lines({first, one, after, marker}, "|success")),
            lines({first, one, after, marker}, "|success"))
      << t.stderr_text();
  t.road.stop();
}

// A watched folder deleted and made again, then renamed away and replaced:
// told once each time it goes, and watched again when it is back; setting
// the same list again takes the folders up again too.
TEST(WatchedFoldersE2e, AWatchedFolderThatGoesIsWatchedAgainWhenItIsBack) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Watched t;
  const fs::path folder = t.w / "watched";
  t.start_watching(folder);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string gone = "directory=" + folder.string() + " error=the directory is gone";
  const std::string went = "watch-directories-directory-gone directory=" + folder.string() + "\n";
  const std::string again = "watch-directories-watching-again directory=" + folder.string() + "\n";

  // Made again at once: at the loss the folder may be there already.
  fs::remove_all(folder);
  fs::create_directories(folder);
  ASSERT_TRUE(t.told(again, 1)) << t.stderr_text();
  const fs::path one = folder / "one.mp4";
  fs::copy_file(t.road.clip, one);
  ASSERT_EQ(t.history_until(lines({one}, "|success")), lines({one}, "|success")) << t.stderr_text();

  // Renamed away, and replaced once the loss was seen.
  const fs::path away = t.w / "away";
  fs::rename(folder, away);
  ASSERT_TRUE(t.told(went, 2)) << t.stderr_text();
  fs::create_directories(folder);
  ASSERT_TRUE(t.told(again, 2)) << t.stderr_text();
  // The folder renamed away is watched no more.
  fs::copy_file(t.road.clip, away / "left.mp4");
  const fs::path two = folder / "two.mp4";
  fs::copy_file(t.road.clip, two);
  ASSERT_EQ(t.history_until(lines({one, two}, "|success")), lines({one, two}, "|success")) << t.stderr_text();
  EXPECT_EQ(t.listed_now(), std::vector<std::string>{two.string()});

  // The same list again: nothing to store, but a reload.
  const json list = json::array({folder.string()});
  ASSERT_EQ(said(t.call("feature_usersettings_set_watch_directories", {{"directories", list}})), "= " + list.dump());
  ASSERT_EQ(after_reloads(t.road, t.reloads + 1), "1");
  const fs::path three = folder / "three.mp4";
  fs::copy_file(t.road.clip, three);
  EXPECT_EQ(t.history_until(lines({one, two, three}, "|success")), lines({one, two, three}, "|success"))
      << t.stderr_text();
  t.road.stop();
  // Once each time it went: a report that repeats the one before it is
  // written as a count when the program ends.
  EXPECT_EQ(reports_of(t.stderr_text(), gone), 2u) << t.stderr_text();
}

// The program killed while a watched file's job runs: after the next start
// that file, which has no finished job in the history, is handed over
// again; a file whose job had finished is not.
TEST(WatchedFoldersE2e, AFileWhoseJobWasKilledIsHandedOverAgainAfterTheRestart) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  Watched t;
  const fs::path gate = t.road.home.tmp.path() / "gate";
  const fs::path fixtures = t.road.home.tmp.path() / "fixtures";
  ASSERT_TRUE(write_holding_fixtures(fixtures, gate)) << "the main-road video extension changed";
  std::ofstream(gate) << "open";
  const fs::path folder = t.w / "watched";
  t.start_watching(folder, fixtures);
  if (::testing::Test::HasFatalFailure()) return;

  const fs::path done = folder / "done.mp4";
  fs::copy_file(t.road.clip, done);
  ASSERT_EQ(t.history_until(lines({done}, "|success")), lines({done}, "|success")) << t.stderr_text();
  fs::remove(gate);
  const fs::path killed = folder / "killed.mp4";
  fs::copy_file(t.road.clip, killed);
  // Killed once the job holds after its encode.
  bool holding = false;
  while (!holding) {
    auto event = t.road.client->wait_event("media-handler-files");
    ASSERT_TRUE(event) << event.error().render() << t.stderr_text();
    const json files = files_of(*event);
    for (const auto& [id, file] : files.items()) {
      const json& status = file.at("status");
      holding = holding || (file.at("inputPath") == killed.string() && status.at("type") == "processing" &&
                            status.at("stage").at("id") == "hold");
    }
  }
  ASSERT_TRUE(t.road.process->signal(SIGKILL));
  ASSERT_EQ(t.road.process->wait(), -SIGKILL);

  std::ofstream(gate) << "open";
  t.road.program.client.reset();
  t.road.program.launch(t.road.home.start_with_config(), t.road.home.socket);
  ASSERT_TRUE(t.road.client);
  json status;
  initialise_until(*t.road.client, {"SUCCESS", "VALIDATION_CRITICAL_ERROR"}, status);
  ASSERT_EQ(status.value("type", ""), "SUCCESS") << status.dump() << t.stderr_text();
  EXPECT_EQ(t.history_until(lines({done, killed}, "|success")), lines({done, killed}, "|success"))
      << t.stderr_text();
  EXPECT_EQ(t.listed_now(), std::vector<std::string>{killed.string()});
  const std::string output = t.history("output_file_path", "input_file_path LIKE '%killed%'");
  EXPECT_TRUE(output.starts_with((folder / "killed ").string())) << output;
  EXPECT_TRUE(fs::exists(output.substr(0, output.find('\n')))) << output;
  t.road.stop();
}

// The watch list holds each folder once, in its normal form, and refuses a
// name holding NUL with the reason.
TEST(WatchedFoldersE2e, TheWatchListHoldsEachFolderOnceAndRefusesANameHoldingNul) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  Running program{home};
  ASSERT_TRUE(program.client);
  const fs::path folder = home.tmp.path() / "watched";
  fs::create_directories(folder);
  const std::string w = folder.string();
  const json stored = json::array({w});
  auto set = [&](const json& directories) {
    return said(program.call("feature_usersettings_set_watch_directories", {{"directories", directories}}));
  };

  EXPECT_EQ(set(json::array({w + "/", w, w + "//", w + "/./", " " + w + "/ "})), "= " + stored.dump());
  EXPECT_EQ(said(program.call("feature_usersettings_get_watch_directories")), "= " + stored.dump());
  auto event = program.client->wait_event("usersettings-watch-directories-changed");
  ASSERT_TRUE(event) << event.error().render();
  EXPECT_EQ(event->at("directories"), stored);
  // Another spelling of the stored folder changes nothing.
  EXPECT_EQ(set(json::array({w + "/"})), "= " + stored.dump());

  const std::string nul = w + std::string(1, '\0') + "x";
  EXPECT_EQ(set(json::array({nul})),
            "! usersettings-validate-watch-directories\n\nCaused by:\n    Path holds a NUL byte: '" + nul + "'");
  EXPECT_EQ(said(program.call("feature_usersettings_get_watch_directories")), "= " + stored.dump());
  // The next change is the next event: nothing was announced in between.
  EXPECT_EQ(set(json::array()), "= []");
  event = program.client->wait_event("usersettings-watch-directories-changed");
  ASSERT_TRUE(event) << event.error().render();
  EXPECT_EQ(event->at("directories"), json::array());
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
