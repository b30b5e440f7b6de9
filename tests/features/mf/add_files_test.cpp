// Adding files to the queue over real stores and real files: what each path
// becomes, when the idle list is replaced, when processing starts, what the
// handle-files command accepts, and the quality overrides that are dropped.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "features/analytics/events/events.hpp"
#include "features/ext/engine/media_file.hpp"
#include "features/ext/sql/debug_traces/queries.hpp"
#include "features/mf/add_files.hpp"
#include "features/mf/processing_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf {
namespace {

namespace fs = std::filesystem;
using ext::engine::Job;
using nlohmann::json;
using test::ProcessingFixture;
using Statuses = std::map<std::string, std::string>;  // file name -> "Added", "AlreadyExists file_a", ...

// What the engine holds for a listed file before the call. None is a file that is in the list
// without a job, which leaves the list idle just as Completed does.
enum class JobKind { None, Queued, Running, Completed };

std::optional<Job> job_of(JobKind kind, const std::string& id, const std::string& path) {
  const ext::engine::JobStage stage{"encode", 0, 1, "x"};
  switch (kind) {
    case JobKind::None: return std::nullopt;
    case JobKind::Queued: return Job{Job::Queued{id, path}};
    case JobKind::Running: return Job{Job::Running{id, path, ext::engine::Indeterminate{}, stage}};
    case JobKind::Completed: return Job{Job::Completed{id, path, stage, std::nullopt, 10}};
  }
  return std::nullopt;
}

// A queued file before the call: "<id>.mp4" in the input folder.
struct Queued {
  // Also the file's name in the input folder: "file_a" stands for "file_a.mp4", so a request for
  // that name meets the listed entry.
  std::string id;
  JobKind job = JobKind::None;
};

// One row of the table below: the list as it was, the request, and what must come of it. The
// members after the name have defaults so that a row states just what it depends on. An
// expectation left out means none: no status, no file remaining, nothing started.
struct AddCase {
  std::string name;
  std::vector<Queued> queued = {};
  // False writes no setting; a drop then adds to the list unless the key reverses it.
  bool drop_setting_replace = false;
  std::vector<std::string> request = {};  // file names in the input folder, in request order
  MediaFileSource source = source::MainWindow{};
  NewFilesMode mode = NewFilesMode::JustAdd;
  Statuses expected = {};
  std::vector<std::string> remaining = {};  // ids of the queued files still there
  std::size_t started = 0;             // jobs admitted by a scheduling pass
  bool new_files_queued = false;       // new files got a queued job at once
};

// The tests write real files into the input folder, hand them to the handler as a request and then
// look at the statuses answered, at the handler's list, and at `started`, the jobs a scheduling
// pass admitted. The parameterised suites below derive from this class to share its set-up.
class AddFiles : public ProcessingFixture {
 protected:
  void SetUp() override {
    ProcessingFixture::SetUp();
    // Four per media type is more than a test here starts, so the counts of started jobs come from
    // the rules under test and not from this limit.
    set_concurrency(MediaType::Video, 4);
    set_concurrency(MediaType::Image, 4);
    put_extension("video-ext", MediaType::Video);
    put_extension("image-ext", MediaType::Image);
  }

  std::string path_of(const std::string& name) const { return (fs::path(in_dir) / name).string(); }

  Result<FileAddStatusMap> add_files(const std::vector<InputFile>& files, MediaFileSource source,
                                     NewFilesMode mode) {
    return block_on(Handler::handle_new_files(handler, files, std::move(source), mode));
  }
  // A request of bare paths. Parameters and presets stay unset, which also takes such settings
  // away from a file that is in the list already.
  Result<FileAddStatusMap> add_names(const std::vector<std::string>& names, MediaFileSource source,
                                     NewFilesMode mode) {
    std::vector<InputFile> files;
    for (const std::string& name : names) {
      InputFile file;
      file.absolutePath = path_of(name);
      files.push_back(std::move(file));
    }
    return add_files(files, std::move(source), mode);
  }

  // The statuses by file name, each written as "Added", "AlreadyExists <id>"
  // or "Skipped <reason>".
  static Statuses named(const FileAddStatusMap& statuses) {
    // The folder is dropped from the key, so two paths ending in the same file name would fall
    // together and the later one would win. It suits requests whose names differ; the test of
    // several spellings compares the full map instead.
    Statuses out;
    for (const auto& [path, status] : statuses) {
      const std::string name = fs::path(path).filename().string();
      std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // The last branch takes what is neither Added nor AlreadyExists and reads `reason`, so
            // a new kind of status without that member stops the build instead of being written as
            // skipped.
            if constexpr (std::is_same_v<S, add_status::Added>)
              out[name] = "Added";
            else if constexpr (std::is_same_v<S, add_status::AlreadyExists>)
              out[name] = "AlreadyExists " + s.id;
            else
              out[name] = "Skipped " + s.reason;
          },
          status);
    }
    return out;
  }
};

class AddCases : public AddFiles, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddCases, StatusesListAndStart) {
  const AddCase& c = GetParam();
  for (const Queued& q : c.queued) add(q.id, source::MainWindow{}, job_of(q.job, q.id, path_of(q.id + ".mp4")));
  if (c.drop_setting_replace) set_setting("main_window_file_drop_behaviour", "replace");
  // Names starting with "gone" stay missing.
  for (const std::string& name : c.request)
    if (!name.starts_with("gone")) std::ofstream(path_of(name)) << "new";

  auto added = add_names(c.request, c.source, c.mode);
  ASSERT_TRUE(added) << added.error().render();
  // The whole map is compared, because an unsupported or missing path is expected to have no entry
  // at all, not one that says it was skipped.
  EXPECT_EQ(named(*added), c.expected);

  const auto files = handler->snapshot_files();
  // Collected in the order of the case's own list, so the comparison does not depend on the order
  // of the snapshot.
  std::vector<std::string> remaining;
  for (const Queued& q : c.queued)
    if (files.contains(q.id)) remaining.push_back(q.id);
  EXPECT_EQ(remaining, c.remaining);
  EXPECT_EQ(started->list().size(), c.started);
  for (const auto& [path, status] : *added) {
    const auto* added_file = std::get_if<add_status::Added>(&status);
    if (!added_file) continue;
    // This has to be an ASSERT, because at() below throws for an id that is not in the list.
    ASSERT_TRUE(files.contains(added_file->id)) << path;
    EXPECT_EQ(files.at(added_file->id).input_path, path);
    // A queued file may have been started by the pass that followed.
    const auto phase = handler->engine()->jobs.phase(added_file->id);
    using Phase = ext::engine::state_jobs::Jobs::Phase;
    // A new file may have no job, or be busy already when the call started it. What it may not be
    // is left waiting in the queue.
    if (!c.new_files_queued) {
      EXPECT_NE(phase, Phase::Queued) << path;
    } else {
      EXPECT_TRUE(phase == Phase::Queued || phase == Phase::Busy) << path;
      // The source of the request is kept inside the queued one, so a job that starts later can
      // still be traced to where its file came from.
      const MediaFileExecutionSource expected{
          analytics::events::execution_source::QueuedWhileProcessing{c.source}};
      EXPECT_EQ(handler->get_execution_source(added_file->id), expected);
    }
  }
}

// The flag says whether the modifier key was held during the drop. Held, it reverses the drop
// setting: an add becomes a replace and a replace becomes an add.
const MediaFileSource kMainWindow = source::MainWindow{false};
const MediaFileSource kMainWindowWithKey = source::MainWindow{true};

// A row turns on whether the request asks for a replace, whether the list is idle, and whether the
// mode or the source starts jobs. With the key held and no replace setting, a drop replaces: the
// one listed job is completed, so the list is idle and file_a goes. Its path in the same request
// is then "Added" as a new file, not "AlreadyExists". While a job is running or queued nothing is
// removed, and new files get queued jobs instead.
INSTANTIATE_TEST_SUITE_P(
    Table, AddCases,
    ::testing::Values(
        AddCase{.name = "a_queued_path_keeps_its_record",
                .queued = {{"file_a"}},
                .request = {"file_a.mp4", "b.mp4"},
                .source = source::AppMenu{},
                .expected = {{"file_a.mp4", "AlreadyExists file_a"}, {"b.mp4", "Added"}},
                .remaining = {"file_a"}},
        AddCase{.name = "unsupported_and_missing_paths_get_no_status",
                .request = {"notes.txt", "gone.mp4", "c.png"},
                .source = source::AppMenu{},
                .expected = {{"c.png", "Added"}}},
        AddCase{.name = "the_key_turns_the_add_setting_into_a_replace",
                .queued = {{"file_a", JobKind::Completed}},
                .request = {"b.mp4", "file_a.mp4"},
                .source = kMainWindowWithKey,
                .expected = {{"b.mp4", "Added"}, {"file_a.mp4", "Added"}},
                .remaining = {}},
        AddCase{.name = "the_key_turns_the_replace_setting_into_an_add",
                .queued = {{"file_a", JobKind::Completed}},
                .drop_setting_replace = true,
                .request = {"b.mp4"},
                .source = kMainWindowWithKey,
                .expected = {{"b.mp4", "Added"}},
                .remaining = {"file_a"}},
        AddCase{.name = "the_replace_setting_without_the_key_replaces",
                .queued = {{"file_a", JobKind::Completed}, {"file_b"}},
                .drop_setting_replace = true,
                .request = {"b.mp4"},
                .source = kMainWindow,
                .expected = {{"b.mp4", "Added"}},
                .remaining = {}},
        AddCase{.name = "a_replace_while_busy_adds_and_queues",
                .queued = {{"file_a", JobKind::Running}, {"file_b", JobKind::Completed}},
                .request = {"b.mp4"},
                .source = source::PopoverWindow{},
                .expected = {{"b.mp4", "Added"}},
                .remaining = {"file_a", "file_b"},
                .new_files_queued = true},
        // One job has ended and the pass that starts the next has not run:
        // the list is not idle, and what is added joins the queue and starts.
        AddCase{.name = "a_replace_between_two_jobs_keeps_the_queued_files",
                .queued = {{"file_a", JobKind::Completed}, {"file_b", JobKind::Queued}},
                .request = {"b.mp4"},
                .source = source::PopoverWindow{},
                .expected = {{"b.mp4", "Added"}},
                .remaining = {"file_a", "file_b"},
                .started = 2,
                .new_files_queued = true},
        AddCase{.name = "a_plain_add_between_two_jobs_joins_the_queue",
                .queued = {{"file_a", JobKind::Completed}, {"file_b", JobKind::Queued}},
                .request = {"b.mp4"},
                .source = kMainWindow,
                .expected = {{"b.mp4", "Added"}},
                .remaining = {"file_a", "file_b"},
                .started = 2,
                .new_files_queued = true},
        AddCase{.name = "a_replace_of_unsupported_files_still_clears_the_idle_list",
                .queued = {{"file_a", JobKind::Completed}},
                .request = {"notes.txt"},
                .source = source::PopoverWindow{},
                .expected = {},
                .remaining = {}},
        AddCase{.name = "trigger_if_idle_with_no_new_files_starts_once",
                .queued = {{"file_a"}},
                .request = {"file_a.mp4"},
                .source = kMainWindow,
                .mode = NewFilesMode::TriggerIfIdle,
                .expected = {{"file_a.mp4", "AlreadyExists file_a"}},
                .remaining = {"file_a"},
                .started = 1},
        AddCase{.name = "trigger_if_idle_with_no_new_files_while_busy_does_nothing",
                .queued = {{"file_a"}, {"file_b", JobKind::Running}},
                .request = {"file_a.mp4"},
                .source = kMainWindow,
                .mode = NewFilesMode::TriggerIfIdle,
                .expected = {{"file_a.mp4", "AlreadyExists file_a"}},
                .remaining = {"file_a", "file_b"}},
        AddCase{.name = "trigger_if_idle_starts_new_files",
                .request = {"b.mp4", "c.png"},
                .source = kMainWindow,
                .mode = NewFilesMode::TriggerIfIdle,
                .expected = {{"b.mp4", "Added"}, {"c.png", "Added"}},
                .started = 2},
        AddCase{.name = "a_source_that_starts_by_itself_needs_no_mode",
                .request = {"b.mp4"},
                .source = source::FsContextMenuCompress{},
                .expected = {{"b.mp4", "Added"}},
                .started = 1},
        AddCase{.name = "just_add_from_the_main_window_starts_nothing",
                .request = {"b.mp4"},
                .source = kMainWindow,
                .expected = {{"b.mp4", "Added"}}}),
    test_support::CaseName());

// Adding does not wait for its traces to be stored, yet whoever reads the
// file's traces finds them.
TEST_F(AddFiles, WhatAddingTracesIsThereForTheNextReader) {
  // The running job makes the list busy, so the new file is queued in the same call. That is where
  // the second trace, JobEnqueued, comes from; on an idle list JustAdd queues no job.
  add("file_busy", source::MainWindow{}, job_of(JobKind::Running, "file_busy", path_of("file_busy.mp4")));
  std::ofstream(path_of("new.mp4")) << "new";
  auto added = add_names({"new.mp4"}, kMainWindow, NewFilesMode::JustAdd);
  ASSERT_TRUE(added) << added.error().render();
  const auto* file = std::get_if<add_status::Added>(&added->at(path_of("new.mp4")));
  ASSERT_NE(file, nullptr);

  // There is no wait before this read, although the traces may still be on their way to the
  // database: the read itself has to find them.
  auto traces = block_on(ext::sql::debug_traces::get_for_job(handler->database(), file->id, {}, {}, std::nullopt,
                                                             std::nullopt));
  ASSERT_TRUE(traces) << traces.error().render();
  // A multiset leaves the order of the traces open but still fails when one of them is stored
  // twice.
  std::multiset<std::string> types;
  for (const auto& trace : *traces) types.insert(json::parse(trace.event).at("type").get<std::string>());
  EXPECT_EQ(types, (std::multiset<std::string>{"FileAdded", "JobEnqueued"}));
}

TEST_F(AddFiles, ARequestAgainReplacesTheSettingsOfTheQueuedFile) {
  const std::string path = add("file_a");
  InputFile first;
  first.absolutePath = path;
  first.params = CurrentFileParams{.outputDirectory = {}, .outputFileName = file_params::SpecificName{"x"},
                                   .inputFileBehaviour = {}, .enableCopyFsMetadata = {}};
  first.presetsGlobal = json{{"format", "mp4"}};
  // The override is given as a plain word and kept as an object: "high" becomes {"type":"high"},
  // as the check further down expects.
  first.presetsOverride = json{{"quality", "high"}};
  auto again = add_files({first}, source::AppMenu{}, NewFilesMode::JustAdd);
  ASSERT_TRUE(again) << again.error().render();
  // A listed path does not make the request void. The status says AlreadyExists, and the settings
  // that came with the request are taken over all the same.
  EXPECT_EQ(named(*again), (Statuses{{"file_a.mp4", "AlreadyExists file_a"}}));
  EXPECT_EQ(handler->get_file_params("file_a"), first.params);
  EXPECT_EQ(handler->get_file("file_a")->presets_global, first.presetsGlobal);
  EXPECT_EQ(handler->get_media_presets_override("file_a"), json({{"quality", {{"type", "high"}}}}));

  // Without settings the request takes them away.
  InputFile bare;
  bare.absolutePath = path;
  ASSERT_TRUE(add_files({bare}, source::AppMenu{}, NewFilesMode::JustAdd));
  EXPECT_EQ(handler->get_file_params("file_a"), std::nullopt);
  EXPECT_EQ(handler->get_media_presets_override("file_a"), std::nullopt);
  EXPECT_EQ(handler->get_file("file_a")->presets_global, std::nullopt);
  EXPECT_EQ(handler->snapshot_files().size(), 1u);
}

TEST_F(AddFiles, ThePathTwiceInOneRequestIsOneFileWithTheLastSettings) {
  const std::string path = path_of("b.mp4");
  std::ofstream(path) << "new";
  InputFile first, last;
  first.absolutePath = last.absolutePath = path;
  first.presetsGlobal = json{{"n", 1}};
  last.presetsGlobal = json{{"n", 2}};
  auto added = add_files({first, last}, source::AppMenu{}, NewFilesMode::JustAdd);
  ASSERT_TRUE(added) << added.error().render();
  ASSERT_EQ(added->size(), 1u);
  const auto files = handler->snapshot_files();
  ASSERT_EQ(files.size(), 1u);
  // Both entries lead to the same file and the later one replaces the settings of the first, so n
  // is 2.
  EXPECT_EQ(files.begin()->second.presets_global, last.presetsGlobal);
  EXPECT_EQ(files.begin()->second.input_file_size, 3u);
}

// Paths are compared as files: "." and repeated "/" go at the door, and a
// path through ".." or another link to the same file finds the same entry.
TEST_F(AddFiles, OneFileUnderSeveralSpellingsIsOneEntry) {
  const std::string path = path_of("clip.mp4");
  std::ofstream(path) << "clip";
  // The folder has to exist, since the system resolves "x/.." by going through x.
  fs::create_directories(path_of("x"));
  // A hard link is a second name for the same file on disk; comparing the text of the paths could
  // not show that.
  fs::create_hard_link(path, path_of("hard.mp4"));
  std::vector<InputFile> spellings;
  for (const std::string& spelled :
       {path, in_dir + "/./clip.mp4", in_dir + "//clip.mp4", in_dir + "/x/../clip.mp4", path_of("hard.mp4")}) {
    InputFile file;
    file.absolutePath = spelled;
    spellings.push_back(std::move(file));
  }
  auto added = add_files(spellings, source::AppMenu{}, NewFilesMode::JustAdd);
  ASSERT_TRUE(added) << added.error().render();
  const auto files = handler->snapshot_files();
  ASSERT_EQ(files.size(), 1u);
  const MediaFile& file = files.begin()->second;
  // The entry keeps the spelling that came first, and the later ones join it.
  EXPECT_EQ(file.input_path, path);
  // Five spellings give three statuses. The "/./" and "//" forms are reduced to the plain path and
  // share its key, while the ".." form and the hard link are answered under their own spelling.
  // The id is the same in the three, and the status is Added for the later spellings too, since
  // the file is new in this request.
  const FileAddStatusMap same{{path, add_status::Added{file.id}},
                              {in_dir + "/x/../clip.mp4", add_status::Added{file.id}},
                              {path_of("hard.mp4"), add_status::Added{file.id}}};
  EXPECT_EQ(*added, same);

  InputFile again;
  again.absolutePath = in_dir + "/x/../clip.mp4";
  auto later = add_files({again}, source::AppMenu{}, NewFilesMode::JustAdd);
  ASSERT_TRUE(later) << later.error().render();
  // In a later request the file is found through the ".." spelling, and the status goes under that
  // spelling, not under the stored path.
  EXPECT_EQ(*later, (FileAddStatusMap{{again.absolutePath, add_status::AlreadyExists{file.id}}}));
  EXPECT_EQ(handler->snapshot_files().size(), 1u);
}

// An output directory that is not absolute would resolve against the
// program's working directory: a request that brings one adds nothing.
TEST_F(AddFiles, ARelativeOutputDirectoryIsRefusedBeforeAnythingIsAdded) {
  const std::string path = path_of("clip.mp4");
  std::ofstream(path) << "clip";
  const CurrentFileParams relative{.outputDirectory = file_params::CustomDirectory{"rel-out"},
                                   .outputFileName = {}, .inputFileBehaviour = {}, .enableCopyFsMetadata = {}};
  // The directory can arrive in the file's own parameters or in those of its source, and either
  // way it is refused.
  for (const bool from_source : {false, true}) {
    InputFile file;
    file.absolutePath = path;
    (from_source ? file.sourceParams : file.params) = relative;
    auto added = add_files({file}, source::EmbeddedWebServer{}, NewFilesMode::TriggerIfIdle);
    ASSERT_FALSE(added) << from_source;
    EXPECT_EQ(added.error().message(), "output-directory-not-absolute directory=rel-out");
    EXPECT_TRUE(handler->snapshot_files().empty());
  }
}

// The system would see only the text before a NUL: the file or folder it
// names would be added in the path's place, whatever the source.
TEST_F(AddFiles, APathHoldingNulIsRefusedBeforeAnythingIsAdded) {
  const std::string clip = path_of("clip.mp4");
  std::ofstream(clip) << "clip";
  // Built by count, because the literal "\0" read as a C string ends at once and would add nothing
  // to the paths.
  const std::string nul(1, '\0');
  InputFile valid;
  valid.absolutePath = clip;
  InputFile named;
  // Cut at the NUL this is the existing clip.mp4, so the system would take it for a valid file.
  named.absolutePath = clip + nul + ".mp4";
  InputFile into_folder;
  into_folder.absolutePath = clip;
  into_folder.params = CurrentFileParams{.outputDirectory = file_params::CustomDirectory{in_dir + nul + "x"},
                                         .outputFileName = {}, .inputFileBehaviour = {}, .enableCopyFsMetadata = {}};
  // The cases that begin with `valid` show that one bad entry refuses the whole request, the good
  // file included. The expected text is the full rendering, with the cause below the failure where
  // there is one.
  const struct {
    const char* name;
    std::vector<InputFile> files;
    MediaFileSource source;
    std::string error;
  } cases[] = {
      {"input_from_the_main_window", {valid, named}, kMainWindow,
       "handle-new-files-input-path path=" + named.absolutePath + "\n\nCaused by:\n    path-contains-nul-byte"},
      {"input_from_a_watched_folder", {named}, source::WatchDirectories{},
       "handle-new-files-input-path path=" + named.absolutePath + "\n\nCaused by:\n    path-contains-nul-byte"},
      {"input_from_a_deep_link", {named}, source::DeeplinkAddFiles{},
       "handle-new-files-input-path path=" + named.absolutePath + "\n\nCaused by:\n    path-contains-nul-byte"},
      {"output_directory", {valid, into_folder}, source::AppMenu{},
       "output-directory-contains-nul-byte directory=" + in_dir + nul + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = add_files(c.files, c.source, NewFilesMode::TriggerIfIdle);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().render(), c.error);
    EXPECT_TRUE(handler->snapshot_files().empty());
  }
}

TEST_F(AddFiles, PredictedOutputsAreLeftOutForWatchedFoldersOnly) {
  const std::string output = path_of("out.mp4");
  std::ofstream(output) << "being written";
  handler->engine()->predicted_outputs.set("file_running", {output});
  InputFile file;
  file.absolutePath = output;
  // A watched folder also sees what the program itself writes there, and taking that in would
  // process a job's output as a new input. The same path dropped on the main window passes below.
  auto watched = block_on(handler->filter_supported_files({file}, source::WatchDirectories{}));
  ASSERT_TRUE(watched) << watched.error().render();
  EXPECT_TRUE(watched->empty());
  auto dropped = block_on(handler->filter_supported_files({file}, kMainWindow));
  ASSERT_TRUE(dropped) << dropped.error().render();
  ASSERT_EQ(dropped->size(), 1u);
  EXPECT_EQ(dropped->front().absolutePath, output);
}

TEST_F(AddFiles, AnyFileAccepted) {
  EXPECT_FALSE(any_file_accepted({}));
  EXPECT_FALSE(any_file_accepted({{"/a", add_status::Skipped{"media-type-unknown"}}}));
  // One accepted entry is enough, and AlreadyExists counts as accepted, since the file is in the
  // list either way.
  EXPECT_TRUE(any_file_accepted(
      {{"/a", add_status::Skipped{"media-type-unknown"}}, {"/b", add_status::AlreadyExists{"file_b"}}}));
}

// The cell is the process's own: this is the one test that fills it.
TEST_F(AddFiles, DeferredFilesAreAddedOnceTheQueueExistsAndKept) {
  // With the cell still empty this adds nothing and does not fail, so it can be called at a start
  // that had no files to open.
  block_on(handle_deferred_files(handler));
  EXPECT_TRUE(handler->snapshot_files().empty());

  const std::string path = path_of("opened.mp4");
  std::ofstream(path) << "opened";
  InputFile opened;
  opened.absolutePath = path;
  // The first call fills the cell and answers nothing. The second finds it full and gets its own
  // files back, which tells the caller that they were not taken and are still its to add.
  EXPECT_EQ(deferred_files_init({opened}), std::nullopt);
  InputFile later;
  later.absolutePath = path_of("later.mp4");
  EXPECT_EQ(deferred_files_init({later}), std::vector<InputFile>{later});

  // The cell is read, not emptied. The second round hands over the same file again and finds it
  // listed, so there is still one entry.
  for (int round = 0; round < 2; ++round) {
    block_on(handle_deferred_files(handler));
    const auto files = handler->snapshot_files();
    ASSERT_EQ(files.size(), 1u) << round;
    EXPECT_EQ(files.begin()->second.input_path, path);
    EXPECT_EQ(files.begin()->second.file_source, MediaFileSource(source::AppOpen{}));
  }
  EXPECT_TRUE(started->list().empty());
}

// ---------------------------------------------------------------- the command

struct CommandCase {
  std::string name;
  std::string args;     // JSON text; "{path}" stands for a real file's path
  std::string expect;   // "= " and the answer, or "! " and the start of the failure text
  // Zero for the refused rows: a request that cannot be read in full leaves the list alone.
  std::size_t files_after = 0;
};

class HandleFilesCommand : public AddFiles, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(HandleFilesCommand, ReadsItsArgumentsBeforeAddingAnything) {
  const CommandCase& c = GetParam();
  const std::string path = path_of("b.mp4");
  std::ofstream(path) << "new";
  std::string args = c.args;
  // Each round replaces one placeholder and searches again from the start, which ends because the
  // real path does not contain "{path}". The path goes into the JSON text unescaped, so it may
  // hold no quotes or backslashes.
  for (auto at = args.find("{path}"); at != std::string::npos; at = args.find("{path}"))
    args.replace(at, 6, path);
  const auto answer = call("feature_mf_handle_files", json::parse(args));
  const std::string got = answer.ok ? "= " + answer.value.dump() : "! " + answer.value.get<std::string>();
  // Matched from the start, so an expectation of "! " accepts a refusal with any text, while "=
  // null" fixes the answer.
  EXPECT_TRUE(got.starts_with(c.expect)) << got;
  EXPECT_EQ(handler->snapshot_files().size(), c.files_after);
}

// Each refused row breaks a single rule: no mode, a mode in lower case, no path, no key state. An
// empty list of files is a valid request that adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, HandleFilesCommand,
    ::testing::Values(
        CommandCase{"a_file_with_only_its_path_is_added",
                    R"({"files":[{"absolutePath":"{path}"}],"source":{"type":"APP_MENU"},"newFilesMode":"JUST_ADD"})",
                    "= null", 1},
        CommandCase{"no_files_succeeds",
                    R"({"files":[],"source":{"type":"MAIN_WINDOW","alt_pressed":false},"newFilesMode":"JUST_ADD"})",
                    "= null", 0},
        CommandCase{"a_missing_mode_is_refused",
                    R"({"files":[{"absolutePath":"{path}"}],"source":{"type":"APP_MENU"}})",
                    "! ", 0},
        CommandCase{"a_mode_in_lower_case_is_refused",
                    R"({"files":[{"absolutePath":"{path}"}],"source":{"type":"APP_MENU"},"newFilesMode":"just_add"})",
                    "! ", 0},
        CommandCase{"a_file_without_a_path_is_refused",
                    R"({"files":[{"params":null}],"source":{"type":"APP_MENU"},"newFilesMode":"JUST_ADD"})",
                    "! ", 0},
        CommandCase{"a_main_window_source_without_the_key_state_is_refused",
                    R"({"files":[{"absolutePath":"{path}"}],"source":{"type":"MAIN_WINDOW"},)"
                    R"("newFilesMode":"JUST_ADD"})",
                    "! ", 0}),
    test_support::CaseName());

// ---------------------------------------------------------------- quality overrides

struct QualityCase {
  std::string name;
  std::string override_;                 // JSON text
  std::string expected;                  // JSON text after sanitising
  // The word exactly as it was given, or a fixed text when the quality holds no word to report.
  std::optional<std::string> reported;   // the reason in the report, when one is made
};

class QualityOverrides : public AddFiles, public ::testing::WithParamInterface<QualityCase> {};

TEST_P(QualityOverrides, KeepOnlyOptionsOfTheMediaType) {
  const QualityCase& c = GetParam();
  InputFile input;
  input.absolutePath = "/in/a.mp4";
  input.presetsOverride = json::parse(c.override_);
  // The override inside `input` is changed in place. The allowed words come from the options of
  // the media type passed here, so a word is judged for that type alone.
  handler->sanitize_quality_override(input, MediaType::Video, json::parse(mediapresets::test::kOptions),
                                     source::PopoverWindow{});
  EXPECT_EQ(*input.presetsOverride, json::parse(c.expected));

  std::vector<analytics::events::NonFatalError> reports;
  for (const auto& event : tracked_so_far())
    if (const auto* error = event.get_if<analytics::events::NonFatalError>()) reports.push_back(*error);
  if (!c.reported) {
    EXPECT_TRUE(reports.empty());
    return;
  }
  ASSERT_EQ(reports.size(), 1u);
  // The text is looked for in the innermost cause, or in the message itself when the report has no
  // causes.
  EXPECT_EQ(reports[0].causes.empty() ? reports[0].message : reports[0].causes.back(),
            "media-files-quality-override-sanitized source=PopoverWindow media_type=video quality=" + *c.reported);
  EXPECT_EQ(reports[0].payload,
            json({{"source", "PopoverWindow"}, {"media_type", "video"}, {"quality", *c.reported}}));
}

// A known word is turned into the object form and a known object is left alone. A quality that is
// neither is taken out, the other members stay, and one report is made. Words are compared as they
// stand: " high " is not trimmed to "high", and it is reported with its spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, QualityOverrides,
    ::testing::Values(QualityCase{"a_known_word_becomes_an_object", R"({"quality":"high","n":1})",
                                  R"({"quality":{"type":"high"},"n":1})", std::nullopt},
                      QualityCase{"a_known_object_stays", R"({"quality":{"type":"low","x":2}})",
                                  R"({"quality":{"type":"low","x":2}})", std::nullopt},
                      QualityCase{"spaces_around_a_known_word_are_not_an_option", R"({"quality":" high ","n":1})",
                                  R"({"n":1})", " high "},
                      QualityCase{"an_unknown_word_is_removed", R"({"quality":{"type":"medium"}})", R"({})", "medium"},
                      QualityCase{"a_blank_word_is_removed", R"({"quality":"  "})", R"({})", "  "},
                      QualityCase{"a_number_has_an_invalid_shape", R"({"quality":5})", R"({})",
                                  "invalid-quality-shape"},
                      QualityCase{"an_object_without_a_text_type_has_an_invalid_shape", R"({"quality":{"type":3}})",
                                  R"({})", "invalid-quality-shape"},
                      QualityCase{"no_quality_member_is_left_alone", R"({"format":"mp4"})", R"({"format":"mp4"})",
                                  std::nullopt}),
    test_support::CaseName());

// A listed path handed over again: a new version saved under its name is
// the file its job reads from then on; a link put in its place leads
// elsewhere, and the job keeps the file it was given.
struct AgainCase {
  const char* name;
  void (*change)(const fs::path& path);
  bool renewed;
};

class HandedOverAgain : public AddFiles, public ::testing::WithParamInterface<AgainCase> {};

TEST_P(HandedOverAgain, RenewsWhereThePathLeadsOnlyForTheSamePlace) {
  const fs::path path = path_of("clip.mp4");
  std::ofstream(path) << "clip";
  auto first = add_names({"clip.mp4"}, source::MainWindow{}, NewFilesMode::JustAdd);
  ASSERT_TRUE(first) << first.error().render();
  const auto* added = std::get_if<add_status::Added>(&first->at(path.string()));
  ASSERT_TRUE(added);
  const auto before = handler->handed_over(added->id);
  ASSERT_TRUE(before);
  // What the handler keeps is the value this helper works out from the path at the moment, so the
  // helper can serve as the measure after the change too.
  EXPECT_EQ(before, ext::engine::media_file::handed_over_input(path.string()));

  GetParam().change(path);
  auto again = add_names({"clip.mp4"}, source::MainWindow{}, NewFilesMode::JustAdd);
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(named(*again), (Statuses{{"clip.mp4", "AlreadyExists " + added->id}}));
  const auto after = handler->handed_over(added->id);
  // For a new version the value has to match the path as it is now. For the link the earlier value
  // has to survive, although the path now leads to another file.
  EXPECT_EQ(after, GetParam().renewed ? ext::engine::media_file::handed_over_input(path.string()) : before);
  // Without this the renewed case would also pass if both versions gave the same value and nothing
  // had been renewed.
  EXPECT_EQ(after != before, GetParam().renewed);
}

// The new version is written beside the clip and renamed over it, so the name then belongs to a
// new file. Writing into the clip directly would keep the same file and change just its content.
void save_new_version(const fs::path& path) {
  std::ofstream(path.string() + ".new") << "newer clip";
  fs::rename(path.string() + ".new", path);
}
// The target lies outside the input folder, one level up. A rename does not follow links, so the
// name clip.mp4 itself becomes the link and no longer leads to the clip that was handed over.
void swap_for_a_link(const fs::path& path) {
  const fs::path outside = path.parent_path().parent_path() / "outside.mp4";
  std::ofstream(outside) << "not the user's clip";
  fs::create_symlink(outside, path.string() + ".link");
  fs::rename(path.string() + ".link", path);
}

INSTANTIATE_TEST_SUITE_P(Table, HandedOverAgain,
                         ::testing::Values(AgainCase{"a_new_version_saved_under_its_name", save_new_version, true},
                                           AgainCase{"a_link_put_in_its_place", swap_for_a_link, false}),
                         test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::mf
