// The media-files handler: its per-file settings, the combined state of the
// queue and the three events that carry the queue to the web UI.
#include "features/mf/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>
#include <algorithm>

#include "codec/codec.hpp"
#include "codec/writer.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/mf/file.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/own_outputs.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/mf/status.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "support/case_name.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::mf {
namespace {

namespace engine = ext::engine;
namespace ps = processing_status;
using engine::Job;
using engine::state_jobs::Clock;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps every event the windows received, in delivery order.
class RecordingApp final : public test_support::TestApp {
 public:
  // Both parts are owned copies, and the defaulted equality lets a test compare a whole sequence
  // of events, order included, in one expectation.
  struct Emitted {
    std::string name;
    std::string payload;
    bool operator==(const Emitted&) const = default;
  };
  // Hands over the recorded events and leaves the list empty in one locked step. A second call
  // therefore returns just what was delivered after the first, which is how the tests tell one
  // emission from the next.
  std::vector<Emitted> take() {
    std::lock_guard lock(m_);
    return std::exchange(emitted_, {});
  }

 protected:
  // Ignores which window is addressed and copies the event name, since the view belongs to the
  // caller. The lock is needed because the concurrency test emits from several threads at once.
  void deliver(std::optional<std::string_view>, std::string_view event, const shell::JsonText& payload) override {
    std::lock_guard lock(m_);
    emitted_.push_back({std::string(event), payload.str()});
  }

 private:
  // Guards emitted_ in both deliver and take.
  std::mutex m_;
  std::vector<Emitted> emitted_;
};

// The payload as windows receive it: the state's text as a JSON string.
std::string payload(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

class HandlerTest : public ::testing::Test {
 protected:
  // Builds a handler with nothing in its queue on the shared app. It is a method and not just the
  // initialiser of the member below because the combined-state test also needs fresh handlers to
  // count from nothing.
  std::shared_ptr<Handler> make() {
    ext::sql::Database db("extensions", "/nonexistent/extensions.db", false,
                          {service::sql::encryption_key::DatabaseEncryptionKey(),
                           std::make_shared<service::secure_storage::SecureStorage>(
                               std::make_shared<platform::MemorySecretStore>()),
                           nullptr});
    return Handler::create(app, db, {});
  }

  // Puts a record in the queue and, if given, a job under the same id. An empty path becomes one
  // made from the id: "file_a" gets "/in/file_a.mp4". Without a job the file is listed but not
  // started, which several tests tell apart from a queued one.
  void add(const std::string& id, MediaFileSource source, std::uint64_t size, std::optional<Job> job = std::nullopt,
           std::string path = {}, MediaType type = MediaType::Video) {
    MediaFile file{.id = id,
                   .input_path = path.empty() ? "/in/" + id + ".mp4" : path,
                   .thumbnail_path = std::nullopt,
                   .presets_global = std::nullopt,
                   .input_file_size = size,
                   .has_source_settings_override = false,
                   .media_type = type,
                   .file_source = std::move(source)};
    handler->insert_file(file);
    if (job) {
      handler->engine()->jobs.insert(id, *job);
    }
  }

  // Must be declared before the handler: members are initialised in this order and make() already
  // uses the app. Destruction runs the other way round, so the fixture lets go of the handler
  // first.
  RecordingApp app;
  std::shared_ptr<Handler> handler = make();
};

// The job's own path is "/in/" and the id, without the extension that add gives the record. The
// tests tie a job to its file by the id, not by this path.
Job queued(std::string id) { return Job{Job::Queued{id, "/in/" + id}}; }
// The index counts stages from zero and the progress is a percentage within that stage, so index 1
// of 2 at 50 means one stage done and half of the second. No progress value gives the
// indeterminate state, which the combined state counts as 0 for the stage.
Job running(std::string id, std::uint64_t index, std::uint64_t total, std::optional<float> progress) {
  engine::JobProgress p = engine::Indeterminate{};
  if (progress) p = *progress;
  return Job{Job::Running{id, "/in/" + id, p, engine::JobStage{"encode", index, total, "x"}}};
}
// A completed job need not be at its last stage: index 0 of 1 is finished as a whole, while index
// 0 of 2 has one stage still to come. The combined-state rows depend on that difference.
Job completed(std::string id, std::uint64_t index, std::uint64_t total,
              std::optional<engine::JobSharedValues> shared = std::nullopt) {
  return Job{Job::Completed{id, "/in/" + id, engine::JobStage{"completed", index, total, "x"}, std::move(shared), 10}};
}
// Carries no shared values, so a failed job contributes no output files.
Job failed(std::string id, std::uint64_t index, std::uint64_t total) {
  return Job{
      Job::Error{id, "/in/" + id, "boom", std::nullopt, engine::JobStage{"encode", index, total, "x"}, {}, {}, 3}};
}
// Names each output after its size, so sizes 7 and 100 give "/out/7" and "/out/100". Two equal
// sizes would give the same path twice.
engine::JobSharedValues outputs(std::vector<std::uint64_t> sizes) {
  // Starts with a list that is present but empty, so that the loop has one to append to. An empty
  // argument thus gives shared values without outputs, a different case from a job without shared
  // values.
  engine::JobSharedValues shared{"/in", std::vector<engine::OutputFileInfo>{}};
  for (auto size : sizes) shared.output_files->push_back({"/out/" + std::to_string(size), size});
  return shared;
}

// ---------------------------------------------------------------- per-file settings

// Directory, name, input-file behaviour, copy flag.
CurrentFileParams fp(std::optional<OutputFileDirectoryParams> directory, std::optional<OutputFileNameParams> name,
                     std::optional<InputFileBehaviourParams> behaviour, std::optional<bool> copy) {
  return CurrentFileParams{std::move(directory), std::move(name), behaviour, copy};
}
// Has to stand before kNameBDirD, which copies it while the namespace-scope constants are being
// initialised in the order they are written.
const file_params::CustomDirectory kDirD{"/d"};
const CurrentFileParams kNameA = fp(std::nullopt, file_params::SpecificName{"a"}, std::nullopt, std::nullopt);
const CurrentFileParams kNameBDirD = fp(kDirD, file_params::SpecificName{"b"}, std::nullopt, std::nullopt);
const CurrentFileParams kCopyOnly = fp(std::nullopt, std::nullopt, std::nullopt, true);
const CurrentFileParams kKeepNoCopy = fp(std::nullopt, std::nullopt, InputFileBehaviourParams::Keep, false);

// The first two records are the input halves; an absent one means that its setter is not called at
// all. The last two are what the merged getters must return, where absent means no settings
// instead of a record with empty members.
struct ParamsCase {
  std::string name;
  std::optional<CurrentFileParams> own;
  std::optional<CurrentFileParams> source;
  std::optional<CurrentFileParams> effective;
  std::optional<CurrentFileParams> output_override;
};

// Joins the fixture with the parameter interface, because HandlerTest itself derives from the
// plain test class and is also used by unparameterised tests.
class PerFileParams : public HandlerTest, public ::testing::WithParamInterface<ParamsCase> {};

TEST_P(PerFileParams, TakeEachMemberFromTheOwnHalfFirst) {
  const ParamsCase& c = GetParam();
  // Skips the call for an absent half instead of passing an empty record, so the NoEntry row
  // really looks up an id that was never written.
  if (c.own) {
    handler->set_file_params("file_a", *c.own);
  }
  if (c.source) {
    handler->set_per_file_params("file_a", *c.source);
  }
  EXPECT_EQ(handler->get_per_file_params("file_a"), c.effective);
  // The override is the same merge without the copy flag. If that flag was the only member set,
  // nothing remains and the result is absent.
  EXPECT_EQ(handler->get_per_file_params_override("file_a"), c.output_override);
  // The own half must come back as it was stored, not mixed with the source half.
  EXPECT_EQ(handler->get_file_params("file_a"), c.own);
  EXPECT_EQ(handler->get_per_file_params("file_other"), std::nullopt);
}

// In the first row the own half names "a" and the source half has name "b" and directory "/d", so
// the merge is "a" in "/d". A member counts as present whenever it has a value: in
// OwnCopyFlagOverSource the own false wins over the source's true, and the override then keeps
// just the directory choice.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerFileParams,
    ::testing::Values(
        ParamsCase{"NameOwnDirectoryFromSource", kNameA, kNameBDirD,
                   fp(kDirD, file_params::SpecificName{"a"}, std::nullopt, std::nullopt),
                   fp(kDirD, file_params::SpecificName{"a"}, std::nullopt, std::nullopt)},
        ParamsCase{"OnlyTheCopyFlag", std::nullopt, kCopyOnly, kCopyOnly, std::nullopt},
        ParamsCase{"OwnCopyFlagOverSource", fp(std::nullopt, std::nullopt, std::nullopt, false),
                   fp(file_params::SameAsInput{}, std::nullopt, std::nullopt, true),
                   fp(file_params::SameAsInput{}, std::nullopt, std::nullopt, false),
                   fp(file_params::SameAsInput{}, std::nullopt, std::nullopt, std::nullopt)},
        ParamsCase{"OwnHalfAloneWithoutItsCopyFlag", kKeepNoCopy, std::nullopt, kKeepNoCopy,
                   fp(std::nullopt, std::nullopt, InputFileBehaviourParams::Keep, std::nullopt)},
        ParamsCase{"NoEntry", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    test_support::CaseName());

TEST_F(HandlerTest, AnEntryLivesWhileOneHalfIsPresent) {
  handler->set_file_params("file_a", CurrentFileParams{});  // nothing there, nothing made
  EXPECT_EQ(handler->get_per_file_params("file_a"), std::nullopt);

  handler->set_file_params("file_a", kNameA);
  handler->set_per_file_params("file_a", kNameBDirD);
  // An empty record clears the own half and leaves the other. The name seen afterwards is "b" from
  // the source half, where "a" would have hidden it before.
  handler->set_file_params("file_a", CurrentFileParams{});
  EXPECT_EQ(handler->get_per_file_params("file_a"), kNameBDirD);
  EXPECT_EQ(handler->get_file_params("file_a"), std::nullopt);

  // Clears the half that was left, so the entry goes and both merged getters report nothing
  // instead of an empty record.
  handler->set_per_file_params("file_a", CurrentFileParams{});
  EXPECT_EQ(handler->get_per_file_params("file_a"), std::nullopt);
  EXPECT_EQ(handler->get_per_file_params_override("file_a"), std::nullopt);
}

TEST_F(HandlerTest, RecordsAreFoundByIdAndByTheExactPath) {
  // The two paths differ just in the case of one letter and must stay two separate files, even on
  // a file system that would treat them as one.
  add("file_a", source::AppMenu{}, 1, std::nullopt, "/in/A.mp4");
  add("file_b", source::AppMenu{}, 2, std::nullopt, "/in/a.mp4");
  EXPECT_EQ(handler->find_file_by_path("/in/a.mp4")->id, "file_b");
  // A trailing slash makes another text, and the lookup does not normalise it.
  EXPECT_EQ(handler->find_file_by_path("/in/a.mp4/"), std::nullopt);
  EXPECT_EQ(handler->get_file("file_a")->input_path, "/in/A.mp4");
  EXPECT_EQ(handler->get_file("file_c"), std::nullopt);
  EXPECT_EQ(handler->snapshot_files().size(), 2U);

  handler->set_media_presets_override("file_a", nlohmann::json{{"q", 1}});
  EXPECT_EQ(handler->get_media_presets_override("file_a"), (nlohmann::json{{"q", 1}}));
  handler->remove_media_presets_override("file_a");
  // Removing a second time is allowed and changes nothing.
  handler->remove_media_presets_override("file_a");
  EXPECT_EQ(handler->get_media_presets_override("file_a"), std::nullopt);
}

// What the queue keeps about a file goes with it, so a later file under the
// same id starts clean; what was written before its record stays until then.
TEST_F(HandlerTest, RemovingAFileTakesEverythingKeptAboutItWithIt) {
  handler->set_file_params("file_a", kNameA);  // before the record: kept, not listed
  EXPECT_THAT(handler->snapshot_files(), ::testing::IsEmpty());
  add("file_a", source::AppMenu{}, 1);
  add("file_b", source::AppMenu{}, 2);
  handler->set_per_file_params("file_a", kNameBDirD);
  handler->set_media_presets_override("file_a", nlohmann::json{{"q", 1}});
  // Sets the source for two ids in one call, so that the removal below can be seen to drop one of
  // them and leave the other.
  handler->set_execution_sources({"file_a", "file_b"}, MediaFileExecutionSource{});
  handler->set_added_file("file_a", file_paths::FileId{1, 2});
  handler->mark("file_a", Handler::Mark::Cancelled);
  handler->mark("file_a", Handler::Mark::RestartSuppressed);
  handler->mark("file_b", Handler::Mark::Cancelled);

  // The first removal returns the record that was taken out; the second finds none and says so
  // with an empty result instead of an error.
  EXPECT_EQ(handler->remove_file("file_a")->id, "file_a");
  EXPECT_EQ(handler->remove_file("file_a"), std::nullopt);
  EXPECT_EQ(handler->get_file_params("file_a"), std::nullopt);
  // This is the half stored by set_per_file_params, checked apart from the own half because the
  // two are kept and cleared separately.
  EXPECT_EQ(handler->get_source_params("file_a"), std::nullopt);
  EXPECT_EQ(handler->get_media_presets_override("file_a"), std::nullopt);
  EXPECT_EQ(handler->get_execution_source("file_a"), std::nullopt);
  EXPECT_EQ(handler->added_file("file_a"), std::nullopt);
  EXPECT_FALSE(handler->marked("file_a", Handler::Mark::Cancelled));
  EXPECT_FALSE(handler->marked("file_a", Handler::Mark::RestartSuppressed));

  // The other file keeps its own; clearing a mark everywhere leaves the rest.
  EXPECT_TRUE(handler->marked("file_b", Handler::Mark::Cancelled));
  handler->unmark_all(Handler::Mark::Cancelled);
  EXPECT_FALSE(handler->marked("file_b", Handler::Mark::Cancelled));
  EXPECT_NE(handler->get_execution_source("file_b"), std::nullopt);
  EXPECT_EQ(handler->snapshot_files().size(), 1U);
}

// ---------------------------------------------------------------- combined state

struct FileSetup {
  // The same id names the record, its job, its cancel mark and its finish time, which the test
  // stores in separate places.
  std::string id;
  MediaFileSource source;
  std::uint64_t size;
  std::optional<Job> job;
  bool cancelled = false;
  // An absolute time in milliseconds, like the trigger, not a duration since the start.
  std::optional<std::int64_t> finished_ms;
};

// Gives the last two members defaults so that most rows can end at the job.
FileSetup fs(std::string id, MediaFileSource source, std::uint64_t size, std::optional<Job> job,
             bool cancelled = false, std::optional<std::int64_t> finished_ms = std::nullopt) {
  return FileSetup{std::move(id), std::move(source), size, std::move(job), cancelled, finished_ms};
}

// The default for the popover state is that of an empty queue, so rows without a file from the
// popover or the clipboard need not mention it.
struct CombinedCase {
  std::string name;
  std::vector<FileSetup> files;
  MediaFilesProcessingStatus all;
  MediaFilesProcessingStatus popover = MediaFilesProcessingStatus{ps::Idle{0, std::nullopt}};
};

// The common start time in milliseconds since the epoch. Finish times are written as small offsets
// from it, so the latest one is easy to see in a row.
constexpr std::int64_t kTrigger = 1'700'000'000'000;

class CombinedState : public HandlerTest, public ::testing::WithParamInterface<CombinedCase> {};

// Builds the queue of a row and asks for the state twice: over all files, then over the subset
// that the popover counts.
TEST_P(CombinedState, CountsSizesAndPercentages) {
  // The trigger time is set for each row, also where the result is idle and does not carry it.
  handler->engine()->durations.mark_triggered(Clock::time_point(milliseconds(kTrigger)));
  for (const auto& f : GetParam().files) {
    add(f.id, f.source, f.size, f.job);
    if (f.cancelled) {
      handler->mark(f.id, Handler::Mark::Cancelled);
    }
    if (f.finished_ms) {
      handler->engine()->durations.mark_finished(f.id, Clock::time_point(milliseconds(*f.finished_ms)));
    }
  }
  EXPECT_EQ(handler->calculate_processing_status(false), GetParam().all);
  EXPECT_EQ(handler->calculate_processing_status(true), GetParam().popover);
}

const MediaFileSource kMain = source::MainWindow{false};
const MediaFileSource kPopover = source::PopoverWindow{};

// A file's percentage is (stage index + stage progress) / stages, and the state shows the mean
// over files. Index 1 of 2 at 50 gives 75; with a queued file at 0 the mean is 37.5. Index 0 of 2
// completed gives 50, hence 25 beside a queued file. A total of 0 stages is taken as 1. Failed
// files count as 100 in the mean but not as completed: 0, 100 and 100 give 2 * (100 / 3). The end
// is the latest finish time, and outputs of 7 and 100 give 7, not their sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombinedState,
    ::testing::Values(
        CombinedCase{"NoFiles", {}, {ps::Idle{0, std::nullopt}}},
        CombinedCase{"AddedButNotStarted",
                     {fs("file_a", kMain, 10, std::nullopt), fs("file_b", kMain, 20, std::nullopt)},
                     {ps::Idle{2, 30}}},
        CombinedCase{"StageOneOfTwoHalfwayBesideAQueuedFile",
                     {fs("file_a", kMain, 10, running("file_a", 1, 2, 50.0f)), fs("file_b", kMain, 20, queued("file_b"))},
                     {ps::Processing{37.5f, 0, 2, kTrigger}}},
        CombinedCase{"RunningWithoutProgressAtTheFirstStage",
                     {fs("file_a", kMain, 10, running("file_a", 0, 3, std::nullopt))},
                     {ps::Processing{0.0f, 0, 1, kTrigger}}},
        CombinedCase{"NoStagesCountAsOne", {fs("file_a", kMain, 10, running("file_a", 0, 0, 40.0f))},
                     {ps::Processing{40.0f, 0, 1, kTrigger}}},
        CombinedCase{"AllCompletedOrFailed",
                     {fs("file_a", kMain, 10, completed("file_a", 0, 1, outputs({7, 100})), false, kTrigger + 5),
                      fs("file_b", kMain, 20, failed("file_b", 1, 2), false, kTrigger + 9)},
                     {ps::Completed{true, 1, 1, 2, 30, 10, 7, kTrigger, kTrigger + 9}}},
        CombinedCase{"CompletedWithoutSharedValues",
                     {fs("file_a", kMain, 10, completed("file_a", 0, 1), false, kTrigger + 5)},
                     {ps::Completed{false, 1, 0, 1, 10, 10, 0, kTrigger, kTrigger + 5}}},
        CombinedCase{"SharedValuesWithoutAFinishTime",
                     {fs("file_a", kMain, 10, completed("file_a", 0, 1, outputs({})))},
                     {ps::Completed{false, 1, 0, 1, 10, 10, 0, kTrigger, std::nullopt}}},
        CombinedCase{"CompletedBeforeTheLastStageStaysProcessing",
                     {fs("file_a", kMain, 10, completed("file_a", 0, 2)), fs("file_b", kMain, 20, queued("file_b"))},
                     {ps::Processing{25.0f, 0, 2, kTrigger}}},
        CombinedCase{"CompletedBeforeTheLastStageAloneIsIdle", {fs("file_a", kMain, 10, completed("file_a", 0, 2))},
                     {ps::Idle{1, 10}}},
        CombinedCase{"CancelledWithoutAJobCountsAsFinished",
                     {fs("file_a", kMain, 10, completed("file_a", 0, 1), false, kTrigger + 5),
                      fs("file_b", kMain, 20, std::nullopt, true)},
                     {ps::Completed{false, 1, 0, 2, 30, 10, 0, kTrigger, kTrigger + 5}}},
        CombinedCase{"WithoutAJobAndNotCancelledNeverCompletes",
                     {fs("file_a", kMain, 10, completed("file_a", 0, 1)), fs("file_b", kMain, 20, std::nullopt)},
                     {ps::Idle{2, 30}}},
        CombinedCase{"PopoverCountsOnlyItsFiles",
                     {fs("file_a", kMain, 10, running("file_a", 0, 1, std::nullopt)),
                      fs("file_b", kPopover, 20, completed("file_b", 0, 1), false, kTrigger + 1),
                      fs("file_c", source::ClipboardMonitor{}, 30, failed("file_c", 0, 1), false, kTrigger + 2)},
                     {ps::Processing{2 * (100.0f / 3.0f), 1, 3, kTrigger}},
                     {ps::Completed{false, 1, 1, 2, 50, 20, 0, kTrigger, kTrigger + 2}}}),
    test_support::CaseName());

// The kept tallies against a count made from nothing, after each kind of
// change: the handler's own state copied into a new handler.
TEST_F(HandlerTest, TheCombinedStatesFollowEveryChangeAsAWholeCountWould) {
  auto& durations = handler->engine()->durations;
  auto& jobs = handler->engine()->jobs;
  durations.mark_triggered(Clock::time_point(milliseconds(kTrigger)));
  auto finish = [&](const std::string& id, std::int64_t at) {
    durations.mark_finished(id, Clock::time_point(milliseconds(kTrigger + at)));
  };
  // Copies into a fresh handler what the state depends on: the records, cancel marks, finish
  // times, trigger and jobs. The fresh handler has no earlier tallies to reuse, so its answer
  // serves as the reference for the kept ones.
  auto whole_count = [&] {
    std::shared_ptr<Handler> fresh = make();
    auto& fresh_durations = fresh->engine()->durations;
    // Dereferences the trigger time, so it must have been marked before the first count, as is
    // done at the top of the test.
    fresh_durations.mark_triggered(*durations.trigger_time());
    for (const auto& [id, file] : handler->snapshot_files()) {
      fresh->insert_file(file);
      if (handler->marked(id, Handler::Mark::Cancelled)) fresh->mark(id, Handler::Mark::Cancelled);
      if (const auto at = durations.finished_at(id)) fresh_durations.mark_finished(id, *at);
    }
    // Copies jobs without a listed file too; they must not change the result in either handler.
    for (const auto& [id, job] : jobs.get_raw()) fresh->engine()->jobs.insert(id, job);
    return std::pair{fresh->calculate_processing_status(false), fresh->calculate_processing_status(true)};
  };
  // The steps run in order on one handler and build on each other: "a job removed" needs the
  // completed job, and "cancelled without a job" needs it gone. A step moved or dropped changes
  // what the later ones test.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"two files", [&] { add("file_a", kMain, 10); add("file_b", kPopover, 20); }},
      {"progress", [&] { jobs.insert("file_a", running("file_a", 0, 1, 50.0f)); }},
      {"queued", [&] { jobs.insert("file_b", queued("file_b")); }},
      {"completed", [&] {
         // The finish time is stored before the job turns completed, so the job's change is the
         // last one before the state is read.
         finish("file_a", 5);
         jobs.update("file_a", completed("file_a", 0, 1, outputs({7})));
       }},
      {"failed", [&] {
         finish("file_b", 9);
         jobs.update("file_b", failed("file_b", 0, 1));
       }},
      {"one finish time cleared alone", [&] { durations.clear("file_b"); }},
      {"every finish time cleared", [&] { durations.clear(); }},
      {"a record replaced, bigger and from elsewhere", [&] {
         // Changes both the size and the source of a record already counted. Its old size must
         // leave the totals and the file must leave the popover's count: it was added with 20 from
         // the popover and is now 25 from the main window.
         MediaFile b = *handler->get_file("file_b");
         b.input_file_size = 25;
         b.file_source = kMain;
         handler->insert_file(b);
       }},
      {"a job removed", [&] { (void)jobs.remove("file_a"); }},
      {"cancelled without a job", [&] { handler->mark("file_a", Handler::Mark::Cancelled); }},
      {"more removals than the jobs table remembers", [&] {
         // Pushes a long run of changes to unlisted ids through the table before the one that
         // matters. A tally that follows a limited history must notice that it no longer reaches
         // back to the last look, or file_a's new job would be missed.
         for (int i = 0; i < 1500; ++i) {
           const std::string id = "unlisted_" + std::to_string(i);
           jobs.insert(id, queued(id));
           (void)jobs.remove(id);
         }
         jobs.insert("file_a", running("file_a", 0, 2, std::nullopt));
       }},
      {"more finish times than are remembered", [&] {
         // The same for finish times: file_a's own time comes after 5000 others and must still
         // reach the state.
         for (int i = 0; i < 5000; ++i) finish("unlisted_" + std::to_string(i), i);
         finish("file_a", 20);
         jobs.update("file_a", completed("file_a", 1, 2, outputs({3})));
       }},
      {"a third file from the popover", [&] { add("file_c", kPopover, 40, running("file_c", 1, 3, 10.0f)); }},
      {"a file removed", [&] { (void)handler->remove_file("file_a"); }},
      {"every file removed", [&] {
         (void)handler->remove_file("file_b");
         (void)handler->remove_file("file_c");
       }},
  };
  // Collects the distinct state texts, to show afterwards that the steps really moved the state.
  std::set<std::string> seen;
  for (const auto& [name, step] : steps) {
    // Puts the step's name into a failure message, since the assertions are shared by all steps.
    SCOPED_TRACE(name);
    step();
    const auto expected = whole_count();
    const auto all = handler->calculate_processing_status(false);
    EXPECT_EQ(all, expected.first);
    EXPECT_EQ(handler->calculate_processing_status(true), expected.second);
    seen.insert(to_sorted_json_text(all).value());
  }
  // The steps move the state every time but twice.
  EXPECT_GE(seen.size(), steps.size() - 2);
}

// What a scheduling pass reads, kept between passes, against the entries
// read from nothing after each kind of change.
TEST_F(HandlerTest, ThePassListFollowsEveryChangeAPassReads) {
  using Row = std::tuple<std::string, std::string, MediaType, bool, bool>;
  // Turns the kept list into plain tuples in its own order, without sorting, so the comparison
  // also checks that order.
  auto rows = [&] {
    std::vector<Row> out;
    for (const Handler::PassEntry& e : *handler->pass_entries())
      out.emplace_back(e.id, e.input_path, e.media_type, e.cancelled, e.restart_suppressed);
    return out;
  };
  auto from_nothing = [&] {
    std::vector<Row> out;
    for (const auto& [id, file] : handler->snapshot_files())
      out.emplace_back(id, file.input_path, file.media_type, handler->marked(id, Handler::Mark::Cancelled),
                       handler->marked(id, Handler::Mark::RestartSuppressed));
    // The tuples start with the id, so this sorts by id. The kept list must therefore be in id
    // order already, whatever order the files were added in.
    std::ranges::sort(out);
    return out;
  };
  // Takes a copy of the record, changes it and inserts it under the same id, which is how the
  // tests replace a listed file. The id must be listed, because the lookup is dereferenced.
  auto replace = [&](const std::string& id, auto&& change) {
    MediaFile file = *handler->get_file(id);
    change(file);
    handler->insert_file(file);
  };
  // The files are added as b, c, a so that insertion order and id order differ. Marking file_z,
  // which has no record, must not put an entry in the list.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"three files", [&] { add("file_b", kMain, 10); add("file_c", kPopover, 20); add("file_a", kMain, 30); }},
      {"cancelled", [&] { handler->mark("file_b", Handler::Mark::Cancelled); }},
      {"restart suppressed", [&] { handler->mark("file_c", Handler::Mark::RestartSuppressed); }},
      {"every cancel mark cleared", [&] { handler->unmark_all(Handler::Mark::Cancelled); }},
      {"one mark cleared", [&] { handler->unmark("file_c", Handler::Mark::RestartSuppressed); }},
      {"an input moved", [&] { replace("file_a", [](MediaFile& f) { f.input_path = "/elsewhere/file_a"; }); }},
      {"a media type changed", [&] { replace("file_c", [](MediaFile& f) { f.media_type = MediaType::Image; }); }},
      {"a file removed", [&] { (void)handler->remove_file("file_b"); }},
      {"marked without a record", [&] { handler->mark("file_z", Handler::Mark::Cancelled); }},
      {"every file removed", [&] {
         (void)handler->remove_file("file_a");
         (void)handler->remove_file("file_c");
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    (void)handler->pass_entries();
    // The list was asked for just before, so a kept one exists when the change arrives. Otherwise
    // the first read after the change could build it anew and never show a missed update.
    step();
    EXPECT_EQ(rows(), from_nothing());
  }
  // What no pass reads leaves the list as it was.
  add("file_d", kMain, 40);
  const auto before = handler->pass_entries();
  // The thumbnail is not among the values in an entry, so this change to the record must leave the
  // list alone. The result is true because the file is listed.
  EXPECT_TRUE(handler->set_thumbnail_path("file_d", "/thumbs/d.png"));
  EXPECT_EQ(handler->pass_entries(), before);
}

// ---------------------------------------------------------------- events

TEST_F(HandlerTest, EventTextsAreSortedWidenedAndSentOnlyWhenChanged) {
  // Fixes the start time that appears as timestampStart in both combined texts below.
  handler->engine()->durations.mark_triggered(Clock::time_point(milliseconds(kTrigger)));
  engine::JobSharedValues shared{"/in/a.mp4", std::vector<engine::OutputFileInfo>{{"/out/a.mp4", 40}}};
  add("file_a", kMain, 100, Job{Job::Completed{"file_a", "/in/a.mp4", engine::JobStage::completed("x"), shared, 1200}},
      "/in/a.mp4");
  handler->set_media_presets_override("file_a", nlohmann::json{{"quality", {{"type", "low"}}}});
  // The upper-case extension checks that audio is recognised regardless of case: the record's
  // media type is video, yet the text must say isAudioOnly true.
  add("file_b", kPopover, 50, queued("file_b"), "/in/b.MP3");
  // Replaces the whole record to add the thumbnail; the queued job stored under the id stays with
  // it.
  MediaFile b = *handler->get_file("file_b");
  b.thumbnail_path = "/thumbs/b.png";
  handler->insert_file(b);
  add("file_c", source::AppMenu{}, 7, std::nullopt, "/in/c.pdf", MediaType::Pdf);
  handler->set_media_presets_override("file_c", nlohmann::json{{"trim", {{"start", 1}}}});
  // The own copy flag alone already counts as an override of settings, and it does so without
  // adding a member of its own to the file's text.
  handler->set_file_params("file_c", fp(std::nullopt, std::nullopt, std::nullopt, true));

  // With false an event goes out just when its text differs from the last one. None of these texts
  // has been sent before, so three events are expected.
  handler->emit_state_to_frontend(false);

  // Members are sorted by name at each level and files by id. A queued job is shown as "pending"
  // and a file without a job as "idle". Absent outputs and thumbnails are written as null, while a
  // missing presets override is written as an empty object.
  const std::string files =
      R"({"file_a":{"fileSource":{"alt_pressed":false,"type":"MAIN_WINDOW"},"hasSettingsOverride":true,"id":"file_a","inputFileSize":100,"inputPath":"/in/a.mp4","isAudioOnly":false,"mediaType":"video","outputFiles":[{"path":"/out/a.mp4","size":40}],"presetsOverride":{"quality":{"type":"low"}},"status":{"durationMillis":1200,"stage":{"extensionName":"x","id":"completed","stageIndex":0,"totalStages":1},"type":"completed"},"thumbnailPath":null},)"
      R"("file_b":{"fileSource":{"type":"POPOVER_WINDOW"},"hasSettingsOverride":false,"id":"file_b","inputFileSize":50,"inputPath":"/in/b.MP3","isAudioOnly":true,"mediaType":"video","outputFiles":null,"presetsOverride":{},"status":{"type":"pending"},"thumbnailPath":"/thumbs/b.png"},)"
      R"("file_c":{"fileSource":{"type":"APP_MENU"},"hasSettingsOverride":true,"id":"file_c","inputFileSize":7,"inputPath":"/in/c.pdf","isAudioOnly":false,"mediaType":"pdf","outputFiles":null,"presetsOverride":{"trim":{"start":1}},"status":{"type":"idle"},"thumbnailPath":null}})";
  // One of three files is complete, so the percentage is 100 / 3 computed as a float. Widened to a
  // double it prints as 33.33333206176758, and a computation in double precision would print other
  // digits.
  const std::string all =
      R"({"filesCountCompleted":1,"filesCountTotal":3,"percentage":33.33333206176758,"timestampStart":1700000000000,"type":"processing"})";
  const std::string popover =
      R"({"filesCountCompleted":0,"filesCountTotal":1,"percentage":0.0,"timestampStart":1700000000000,"type":"processing"})";
  // The order is part of the expectation: the list first, then the state of all files, then the
  // popover's.
  const std::vector<RecordingApp::Emitted> expected{{"media-handler-files", payload(files)},
                                                    {"media-handler-combined-state-all", payload(all)},
                                                    {"media-handler-combined-state-popover", payload(popover)}};
  EXPECT_EQ(app.take(), expected);

  handler->emit_state_to_frontend(false);
  EXPECT_THAT(app.take(), IsEmpty());

  // With true the cached texts are sent again although nothing changed, for a window that has not
  // seen them.
  handler->emit_state_to_frontend(true);
  EXPECT_EQ(app.take(), expected);

  // One change reaches only the events whose text it changes.
  handler->engine()->jobs.insert("file_c", queued("file_c"));
  handler->emit_state_to_frontend(false);
  auto changed = app.take();
  // file_c goes from no job to a queued one. Its status in the list changes, but it counts as 0
  // either way and the total stays 3, so both combined texts are unchanged.
  ASSERT_EQ(changed.size(), 1U);
  EXPECT_EQ(changed[0].name, "media-handler-files");
}

TEST_F(HandlerTest, AnEmptyQueueSendsOnlyTheCombinedStatesOnce) {
  handler->emit_state_to_frontend(true);
  // Before the first computation the cached text is an empty object for each event, and a forced
  // emission sends that cache without computing the states. The quotes belong to the payload,
  // which is a JSON string.
  EXPECT_THAT(app.take(), ElementsAre(RecordingApp::Emitted{"media-handler-files", R"("{}")"},
                                      RecordingApp::Emitted{"media-handler-combined-state-all", R"("{}")"},
                                      RecordingApp::Emitted{"media-handler-combined-state-popover", R"("{}")"}));

  // Now the texts are computed. The list of an empty queue is again "{}", equal to the cached
  // text, so it is not sent; the idle states differ from "{}" and are.
  handler->emit_state_to_frontend(false);
  const std::string idle = payload(R"({"filesCountTotal":0,"filesSizeTotal":null,"type":"idle"})");
  EXPECT_THAT(app.take(), ElementsAre(RecordingApp::Emitted{"media-handler-combined-state-all", idle},
                                      RecordingApp::Emitted{"media-handler-combined-state-popover", idle}));
  handler->emit_state_to_frontend(false);
  EXPECT_THAT(app.take(), IsEmpty());

  // What a native listener reads back from the payload.
  auto parsed = parse_media_handler_combined_state(idle);
  // Fatal because the next line dereferences the parsed value.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (MediaFilesProcessingStatus{ps::Idle{0, std::nullopt}}));
}

// Checks that delivery order and cache order agree. If one thread could store a newer text while
// another still delivered an older one, windows would end on an outdated state.
TEST_F(HandlerTest, TheLastTextReceivedIsTheCachedOneAfterConcurrentEmissions) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread and loop numbers make the id unique, so no thread replaces another's record
        // and the final count can be exact.
        const std::string id = "file_" + std::to_string(t) + "_" + std::to_string(i);
        // Alternates between the two sources so that the popover's state keeps changing along with
        // that of all files.
        add(id, i % 2 ? kMain : kPopover, 1 + i, queued(id));
        handler->emit_state_to_frontend(false);
      }
    });
  // The threads capture locals and the fixture by reference, so they must end before anything
  // below reads the results.
  for (auto& thread : threads) thread.join();

  std::map<std::string, std::string> last;
  // Later events overwrite earlier ones of the same name, which leaves the last text delivered for
  // each.
  for (const auto& e : app.take()) last[e.name] = e.payload;
  // Makes sure each event was sent at least once; otherwise the lookups below would compare
  // against an empty text.
  ASSERT_EQ(last.size(), 3U);
  handler->emit_state_to_frontend(true);  // sends the cached texts
  for (const auto& e : app.take()) EXPECT_EQ(last[e.name], e.payload) << e.name;
  // 8 threads with 25 files each leave 200 records, so no insertion was lost.
  EXPECT_EQ(handler->snapshot_files().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// The list's text as a whole serialisation of every listed file makes it.
std::string whole_list(const Handler& handler) {
  const auto jobs = handler.engine()->jobs.get_raw();
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [id, file] : handler.snapshot_files()) {
    const auto job = jobs.find(id);
    const std::optional<nlohmann::json> presets = handler.get_media_presets_override(id);
    const std::optional<CurrentFileParams> own = handler.get_file_params(id);
    // One of three things marks a file as overridden: own settings that are not empty, the flag on
    // the record, or a presets override that has an effect. The last is judged by its content, so
    // the mere presence of an override is not enough.
    const bool overridden = (own && !is_empty(*own)) || file.has_source_settings_override ||
                            (presets && has_effective_presets_override(*presets));
    // Null pointers stand for a missing job or presets override. The pointers refer to locals of
    // this function, which stay alive during the call.
    const MediaFileDto dto = MediaFileDto::from_file_and_job(file, job == jobs.end() ? nullptr : &job->second,
                                                             presets ? &*presets : nullptr, overridden);
    // Goes through the JSON object instead of joining texts, so ids are sorted and escaped by the
    // library. An id with a quote in it thus checks the escaping in the handler's own list.
    all[id] = codec::to_json_value(dto).value();
  }
  return codec::dump(all);
}

// After each change the list and both combined states go out exactly when
// their texts changed, and then equal to a whole computation, whichever file
// or job the change touched.
TEST_F(HandlerTest, TheListSentAfterEachChangeIsTheWholeListsText) {
  // The steps share one queue and run in order, from a single file to several hundred and back to
  // none. Some change nothing visible, such as the same progress again or a mark the list does not
  // show, and these must send nothing for the list.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"add", [&] { add("file_b", kMain, 20); }},
      {"add another", [&] { add("file_a", kPopover, 10, queued("file_a")); }},
      {"add a third with a quote in its id", [&] { add("file_\"c", kMain, 30, running("file_\"c", 0, 1, 5.0f)); }},
      {"a job appears", [&] { handler->engine()->jobs.insert("file_b", queued("file_b")); }},
      {"progress", [&] { handler->engine()->jobs.update("file_\"c", running("file_\"c", 0, 1, 6.0f)); }},
      {"the same progress again", [&] { handler->engine()->jobs.update("file_\"c", running("file_\"c", 0, 1, 6.0f)); }},
      {"status", [&] { handler->engine()->jobs.update("file_a", running("file_a", 0, 2, std::nullopt)); }},
      {"completed", [&] { handler->engine()->jobs.update("file_a", completed("file_a", 1, 2, outputs({3}))); }},
      {"presets override", [&] { handler->set_media_presets_override("file_b", nlohmann::json{{"trim", {{"start", 1}}}}); }},
      {"own settings", [&] { handler->set_file_params("file_\"c", kNameA); }},
      {"a mark the list does not show", [&] { handler->mark("file_b", Handler::Mark::Cancelled); }},
      {"thumbnail", [&] { EXPECT_TRUE(handler->set_thumbnail_path("file_b", "/t/b.png")); }},
      {"record replaced", [&] {
         MediaFile b = *handler->get_file("file_b");
         b.input_path = "/in/renamed.mp3";
         handler->insert_file(b);
       }},
      {"presets override removed", [&] { handler->remove_media_presets_override("file_b"); }},
      {"failed", [&] { handler->engine()->jobs.update("file_b", failed("file_b", 0, 1)); }},
      {"a job removed and stored again between two looks", [&] {
         (void)handler->engine()->jobs.remove("file_b");
         // Between two emissions the job is removed and stored again, so just comparing which ids
         // have jobs would see no difference, though the failed job is now a queued one.
         handler->engine()->jobs.insert("file_b", queued("file_b"));
       }},
      {"more removals than the jobs table remembers", [&] {
         // As in the combined-state test, the changes to unlisted ids come before the one to
         // file_b, which must still show up in the list.
         for (int i = 0; i < 1500; ++i) {
           const std::string id = "unlisted_" + std::to_string(i);
           handler->engine()->jobs.insert(id, queued(id));
           (void)handler->engine()->jobs.remove(id);
         }
         handler->engine()->jobs.update("file_b", running("file_b", 0, 1, 1.0f));
       }},
      {"many files, more than one part of the list holds", [&] {
         // Starting at 1000 gives each number four digits, so text order is number order:
         // many_1000 up to many_1299.
         for (int i = 0; i < 300; ++i) add("many_" + std::to_string(1000 + i), kMain, i);
       }},
      {"one of many changes", [&] { handler->engine()->jobs.insert("many_1150", queued("many_1150")); }},
      {"files among many, before, between and after them", [&] {
         // By text order "a" comes before the others, "many_1150x" falls between many_1150 and
         // many_1151, and "zz" comes last, so insertion is tried at both ends and in the middle.
         add("a", kMain, 1);
         add("many_1150x", kMain, 2);
         add("zz", kMain, 3);
       }},
      {"most of many removed, the first ones among them", [&] {
         // Takes away many_1000 to many_1289 and leaves ten, so the front of the list goes and its
         // surviving neighbours must still be joined correctly.
         for (int i = 0; i < 290; ++i) (void)handler->remove_file("many_" + std::to_string(1000 + i));
         (void)handler->remove_file("a");
       }},
      {"the rest of many removed", [&] {
         for (int i = 290; i < 300; ++i) (void)handler->remove_file("many_" + std::to_string(1000 + i));
         (void)handler->remove_file("many_1150x");
         (void)handler->remove_file("zz");
       }},
      {"job removed", [&] { handler->engine()->jobs.remove("file_a"); }},
      {"file removed", [&] { (void)handler->remove_file("file_\"c"); }},
      {"job of an unlisted file", [&] { handler->engine()->jobs.insert("gone", queued("gone")); }},
      {"every file removed", [&] {
         (void)handler->remove_file("file_a");
         (void)handler->remove_file("file_b");
       }},
      {"the jobs cleared", [&] {
         for (const auto& [id, job] : handler->engine()->jobs.get_raw()) (void)handler->engine()->jobs.remove(id);
       }},
  };
  // The last text of each event, as a whole computation makes it.
  std::map<std::string, std::string> sent{{std::string(kFilesEvent), "{}"},
                                          {std::string(kCombinedStateAllEvent), "{}"},
                                          {std::string(kCombinedStatePopoverEvent), "{}"}};
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    handler->emit_state_to_frontend(false);
    // Computed after the emission and from the handler's current contents, so it does not depend
    // on what the handler chose to send.
    const std::map<std::string, std::string> expected{
        {std::string(kFilesEvent), whole_list(*handler)},
        {std::string(kCombinedStateAllEvent), to_sorted_json_text(handler->calculate_processing_status(false)).value()},
        {std::string(kCombinedStatePopoverEvent),
         to_sorted_json_text(handler->calculate_processing_status(true)).value()}};
    // Grouped by name with a list for each, so a text sent twice in one emission is caught as
    // well.
    std::map<std::string, std::vector<std::string>> received;
    for (const auto& e : app.take()) received[e.name].push_back(e.payload);
    for (const auto& [event, text] : expected) {
      SCOPED_TRACE(event);
      // An unchanged text must bring no event at all, even if the step touched the queue.
      if (text == sent[event]) {
        EXPECT_THAT(received[event], IsEmpty());
      } else {
        EXPECT_THAT(received[event], ElementsAre(payload(text)));
      }
      // Remembered whether or not it was sent; in the other branch the two texts are equal anyway.
      sent[event] = text;
    }
  }
  // Confirms that the steps really ended with an empty list, reached by removals and not by a
  // fresh handler.
  EXPECT_EQ(sent[std::string(kFilesEvent)], "{}");
  EXPECT_TRUE(handler->engine()->jobs.get_raw().empty());
  handler->emit_state_to_frontend(true);
  // A forced emission sends the list first, so its event is at the front. It must be the empty
  // object again, with nothing left from the files removed.
  EXPECT_EQ(app.take().front(), (RecordingApp::Emitted{"media-handler-files", payload("{}")}));
}

// The path index follows every way a record comes, changes and goes.
TEST_F(HandlerTest, FilesAreFoundByPathThroughAddingReplacingAndRemoving) {
  add("file_a", kMain, 1, std::nullopt, "/in/x.mp4");
  add("file_b", kMain, 1, std::nullopt, "/in/y.mp4");
  // A first lookup before the changes, so an index built at this point has to follow them.
  EXPECT_EQ(handler->find_file_by_path("/in/x.mp4")->id, "file_a");

  // A record moved to another path is found there only.
  MediaFile a = *handler->get_file("file_a");
  a.input_path = "/in/z.mp4";
  // Same id, new path: the old path must stop finding the record and the new one must start to.
  handler->insert_file(a);
  EXPECT_EQ(handler->find_file_by_path("/in/x.mp4"), std::nullopt);
  EXPECT_EQ(handler->find_file_by_path("/in/z.mp4")->id, "file_a");

  // Two records at one path: the other stays found when one goes.
  add("file_c", kMain, 1, std::nullopt, "/in/y.mp4");
  (void)handler->remove_file("file_b");
  // Both records were at "/in/y.mp4". Removing file_b must take away its own entry alone, or
  // file_c would be listed but not found.
  EXPECT_EQ(handler->find_file_by_path("/in/y.mp4")->id, "file_c");

  // Settings kept without a record are no record at a path.
  handler->set_file_params("file_d", kNameA);
  (void)handler->remove_file("file_c");
  EXPECT_EQ(handler->find_file_by_path("/in/y.mp4"), std::nullopt);

  // A file removed with marks and settings, then added again, is found again.
  handler->mark("file_a", Handler::Mark::Cancelled);
  (void)handler->remove_file("file_a");
  handler->unmark_all(Handler::Mark::Cancelled);
  EXPECT_EQ(handler->find_file_by_path("/in/z.mp4"), std::nullopt);
  add("file_a", kMain, 1, std::nullopt, "/in/z.mp4");
  EXPECT_EQ(handler->find_file_by_path("/in/z.mp4")->id, "file_a");
  // Just file_a is left: file_b and file_c were removed and file_d never had a record.
  EXPECT_EQ(handler->snapshot_files().size(), 1U);
}

// ---------------------------------------------------------------- own outputs

TEST_F(HandlerTest, TheQueuesOwnOutputsArePredictedOnesAndThosePlacedForListedFiles) {
  // The three files cover a job with placed outputs, a running one that will get a prediction, and
  // a failed one that has neither.
  add("a", source::MainWindow{}, 1, completed("a", 0, 1, outputs({5, 6})));
  add("b", source::MainWindow{}, 1, running("b", 0, 1, 0.5f));
  add("c", source::MainWindow{}, 1, failed("c", 0, 1));
  handler->engine()->predicted_outputs.set("b", {"/out/b.mp4"});
  // A job whose file is no longer listed.
  handler->engine()->jobs.insert("gone", completed("gone", 0, 1, outputs({7})));
  // The prediction comes from the table under the job's id; the outputs that file "a" has already
  // placed are not part of it.
  EXPECT_THAT(predicted_output_files(*handler), ElementsAre("/out/b.mp4"));
  // Gathered over listed files, so "/out/7" of the job "gone" is left out although the job still
  // exists. The order is not fixed.
  EXPECT_THAT(listed_output_files(*handler), ::testing::UnorderedElementsAre("/out/5", "/out/6"));
}

// ---------------------------------------------------------------- held names

// What another file holds against x's output names is read again after each
// kind of change that moves it, and kept as it was through those that do not.
// Two listed files of one input: the input stays live until both are gone,
// whichever goes first.
TEST_F(HandlerTest, AnInputStaysLiveWhileAnyOfItsFilesIs) {
  auto& jobs = handler->engine()->jobs;
  // Both orders are tried because an index that remembers a single owner for each path would pass
  // in one and fail in the other. Each round removes what it added, so the second starts clean.
  for (const bool first_goes_first : {true, false}) {
    SCOPED_TRACE(first_goes_first);
    for (const std::string id : {"p", "q"}) {
      add(id, kMain, 1, std::nullopt, "/in/same.mp4");
      jobs.insert(id, queued(id));
    }
    // Asks anew on each call, since a result taken earlier would not show later changes. The
    // asking path is that of neither file, so neither is left out as the asker's own.
    auto live = [&] { return handler->held_output_names("/in/x.mp4").live("/in/same.mp4"); };
    EXPECT_TRUE(live());
    (void)handler->remove_file(first_goes_first ? "p" : "q");
    (void)jobs.remove(first_goes_first ? "p" : "q");
    EXPECT_TRUE(live());
    (void)handler->remove_file(first_goes_first ? "q" : "p");
    (void)jobs.remove(first_goes_first ? "q" : "p");
    EXPECT_FALSE(live());
  }
}

TEST_F(HandlerTest, HeldNamesFollowEveryChangeThatMovesThem) {
  using ::testing::UnorderedElementsAreArray;
  // The file on whose behalf the names are asked for. It stays listed through the steps and must
  // not appear in its own answers.
  add("x", kMain, 1, std::nullopt, "/in/x.mp4");
  // The change, followed by the complete answer expected after it: the paths held by other files,
  // and those inputs among them that a queued or running job still needs.
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> paths;
    std::vector<std::string> live;
  };
  auto& jobs = handler->engine()->jobs;
  auto& predicted = handler->engine()->predicted_outputs;
  // A listed file holds its input, its predicted outputs and the outputs of a completed job. For
  // "a" that goes from "/in/a.mp4" to three paths once "/out/5" is placed, and back to two when
  // the prediction is dropped. A failed retry gives up the placed outputs. The input is live just
  // while the job is queued or running, so completion, failure or removal of the job ends that.
  const std::vector<Step> steps = {
      {"a listed, no job yet", [&] { add("a", kMain, 1, std::nullopt, "/in/a.mp4"); }, {"/in/a.mp4"}, {}},
      {"its job queued", [&] { jobs.insert("a", queued("a")); }, {"/in/a.mp4"}, {"/in/a.mp4"}},
      {"its output predicted", [&] { predicted.set("a", {"/out/a.mp4"}); }, {"/in/a.mp4", "/out/a.mp4"},
       {"/in/a.mp4"}},
      {"progress", [&] { jobs.insert("a", running("a", 0, 1, 0.5f)); }, {"/in/a.mp4", "/out/a.mp4"},
       {"/in/a.mp4"}},
      {"placed", [&] { jobs.insert("a", completed("a", 0, 1, outputs({5}))); },
       {"/in/a.mp4", "/out/a.mp4", "/out/5"}, {}},
      {"prediction dropped", [&] { (void)predicted.remove("a"); }, {"/in/a.mp4", "/out/5"}, {}},
      {"placed elsewhere", [&] { jobs.insert("a", completed("a", 0, 1, outputs({6, 7}))); },
       {"/in/a.mp4", "/out/6", "/out/7"}, {}},
      {"failed on a retry", [&] { jobs.insert("a", failed("a", 0, 1)); }, {"/in/a.mp4"}, {}},
      {"queued again", [&] { jobs.insert("a", queued("a")); }, {"/in/a.mp4"}, {"/in/a.mp4"}},
      {"moved to another path",
       [&] {
         // The held input must follow the record to its new path although the job stays the same,
         // and it stays live there.
         MediaFile a = *handler->get_file("a");
         a.input_path = "/in/b.mp4";
         handler->insert_file(a);
       },
       {"/in/b.mp4"}, {"/in/b.mp4"}},
      {"a second file at x's own path", [&] { add("y", kMain, 1, std::nullopt, "/in/x.mp4"); }, {"/in/b.mp4"},
       {"/in/b.mp4"}},
      {"its job gone", [&] { (void)jobs.remove("a"); }, {"/in/b.mp4"}, {}},
      {"more predictions than are remembered",
       [&] {
         // The one prediction that matters comes after 5000 for unlisted ids. Those share
         // "/out/u.mp4", which must not appear because none of their files is listed.
         for (int i = 0; i < 5000; ++i) predicted.set("unlisted_" + std::to_string(i), {"/out/u.mp4"});
         predicted.set("a", {"/out/a2.mp4"});
       },
       {"/in/b.mp4", "/out/a2.mp4"}, {}},
      {"more files come and gone than are remembered",
       [&] {
         // Each passing file is listed and removed again before anyone asks. None of their paths
         // may remain, and the job queued last must still make the input of "a" live.
         for (int i = 0; i < 2100; ++i) {
           const std::string id = "passing_" + std::to_string(i);
           add(id, kMain, 1, std::nullopt, "/in/" + id + ".mp4");
           (void)handler->remove_file(id);
         }
         jobs.insert("a", queued("a"));
       },
       {"/in/b.mp4", "/out/a2.mp4"}, {"/in/b.mp4"}},
      {"a file spelled with a backslash", [&] { add("w", kMain, 1, std::nullopt, "/in/w\\v.mp4"); },
       {"/in/b.mp4", "/out/a2.mp4", "/in/w\\v.mp4"}, {"/in/b.mp4"}},
      {"its job queued and gone", [&] {
         jobs.insert("w", queued("w"));
         (void)jobs.remove("w");
       },
       {"/in/b.mp4", "/out/a2.mp4", "/in/w\\v.mp4"}, {"/in/b.mp4"}},
      {"it left the list", [&] { (void)handler->remove_file("w"); }, {"/in/b.mp4", "/out/a2.mp4"}, {"/in/b.mp4"}},
      {"removed", [&] { (void)handler->remove_file("a"); }, {}, {}},
  };
  // Looked up by name: by its name, or by its name without the extension.
  auto found_by_name = [](const output_file::HeldNames& held, const std::string& path) {
    const std::string_view name = file_paths::name_view(path);
    auto is = [&](const std::string& p) { return p == path; };
    return std::pair{held.any_named(name, is), held.any_named(output_file::name_stem(name), is)};
  };
  std::vector<std::string> earlier;
  for (const Step& step : steps) {
    step.change();
    // Asks twice after each change: the first answer has to take the change in, the second comes
    // with nothing changed between and must be the same.
    for (int ask = 0; ask < 2; ++ask) {
      const output_file::HeldNames held = handler->held_output_names("/in/x.mp4");
      EXPECT_THAT(held.paths(), UnorderedElementsAreArray(step.paths)) << step.what;
      EXPECT_THAT(held.live_inputs(), UnorderedElementsAreArray(step.live)) << step.what;
      for (const std::string& input : step.live) EXPECT_TRUE(held.live(input)) << step.what;
      // Goes through the paths of the step before, to catch an input that is still reported as
      // live after it stopped being so.
      for (const std::string& path : earlier) {
        if (std::ranges::find(step.live, path) == step.live.end()) {
          EXPECT_FALSE(held.live(path)) << step.what;
        }
      }
      // Worked out from the expected paths instead of from the answer. It becomes true with the
      // backslash in "/in/w\\v.mp4" and false again once that file has left.
      const bool unplain =
          std::ranges::any_of(step.paths, [](const std::string& p) { return !output_file::spelled_plainly(p); });
      // The predicate accepts anything, so the result says just whether some held path is not
      // plainly spelled.
      EXPECT_EQ(held.any_unplain([](const std::string&) { return true; }), unplain) << step.what;
      EXPECT_FALSE(held.live("/in/x.mp4")) << step.what;  // the asker's own input never counts
      for (const std::string& path : step.paths) EXPECT_EQ(found_by_name(held, path), std::pair(true, true)) << path;
      // Paths that were dropped must also be gone from the lookup by name, not just from the list
      // of paths.
      for (const std::string& path : earlier) {
        if (std::ranges::find(step.paths, path) == step.paths.end()) {
          EXPECT_EQ(found_by_name(held, path), std::pair(false, false)) << step.what << ": " << path;
        }
      }
      // "x" is the stem of the asker's own path. The predicate would accept any candidate, so a
      // false result means that nothing is filed under that name, although the file "y" has the
      // same path.
      EXPECT_FALSE(held.any_named("x", [](const std::string&) { return true; })) << step.what;
    }
    // Kept for the next step, whose checks on dropped paths compare against it.
    earlier = step.paths;
  }
  // Seen from the other side, x's own file is held, never a's own.
  add("a", kMain, 1, std::nullopt, "/in/a.mp4");
  // The path appears twice because two listed files, "x" and "y", have it as their input;
  // duplicates are not merged.
  EXPECT_THAT(handler->held_output_names("/in/a.mp4").paths(), UnorderedElementsAreArray({"/in/x.mp4", "/in/x.mp4"}));

  // A view taken before a change keeps what it saw; the next ask sees it.
  const output_file::HeldNames before = handler->held_output_names("/in/x.mp4");
  predicted.set("a", {"/out/a3.mp4"});
  // "/out/a2.mp4" is back without being set again: the prediction stayed under the id "a" while
  // the file was unlisted, and it counts once more now that the file is listed.
  EXPECT_THAT(before.paths(), UnorderedElementsAreArray({"/in/a.mp4", "/out/a2.mp4"}));
  EXPECT_THAT(handler->held_output_names("/in/x.mp4").paths(), UnorderedElementsAreArray({"/in/a.mp4", "/out/a3.mp4"}));
}

}  // namespace
}  // namespace quenlo::features::mf
