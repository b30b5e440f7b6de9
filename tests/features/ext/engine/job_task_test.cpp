// Whole jobs on the system's ffmpeg: a two-stage extension on a one-second
// clip made here, through every attempt to the end state, the traces, the
// jobs-history row (read with the sqlcipher tool) and the files left behind.
#include "features/ext/engine/media_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "corvane/path.hpp"
#include "features/deps/provider.hpp"
#include "features/ext/engine/cancel.hpp"
#include "features/ext/engine/context.hpp"
#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/engine/js/environment.hpp"
#include "features/ext/engine/notifier.hpp"
#include "features/ext/engine/placement.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/storage/extension.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/frontend_events/state.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "handler_stores.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/test_support.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/case_name.hpp"
#include "support/command.hpp"

namespace quenlo::features::ext::engine::media_file {
namespace {

namespace dt = debug_traces;
namespace fs = std::filesystem;
namespace process = service::osexec::process;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The id also becomes part of the attempt's directory name, "file_clip-iteration-0", and of the
// encoder's command line, by which the cancellation test finds the process.
const std::string kId = "file_clip";
const std::string kName = "ffmpeg-two-stage";
// Input rate factors: "medium" comes out smaller than the large input and
// larger than the small one; "high" is larger than both.
const std::string kLargeInput = "20";
const std::string kSmallInput = "45";

runtime::Task<Result<mf::CurrentFileParams>> selected() { co_return mf::CurrentFileParams{}; }
// A constant counter, so that a name built from it would be the same in every run.
runtime::Task<std::uint64_t> first_counter() { co_return 1; }

// The macro is a string literal that the compiler joins with the file name, so it has to be
// defined as a quoted path without a trailing slash.
std::string read_fixture() {
  return corvane::path::blocking::read_text(QUENLO_EXTENSION_FIXTURES "/ffmpeg-two-stage.js").value();
}

// Every stored trace, oldest first.
struct Trace {
  // The event's own type name, kept beside the parsed event so that a test can compare the order
  // of steps as plain strings.
  std::string type;
  std::optional<std::string> extension_name;
  dt::InnerEvent event;
};

// Fixture for running whole jobs. A test usually makes the input with make_clip, describes the job
// with record and extension, and drives it to its end with run. The outcome is then read from
// independent places: the engine's state, the stored traces, the notifications, the history table
// and the files on disk.
class JobTaskTest : public test::HandlerStores {
 protected:
  JobTaskTest() : HandlerStores(3) {}

  // Both XDG directories are pointed into the test's temporary directory, which is why the tests
  // look for the engine's scratch files under "cache/com.quenlo" there. The call overwrites
  // existing values for the whole process.
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    fs::create_directories(out_dir);
    open_stores(manifest_text(R"(["high","medium","low"])"));
    // A failed ASSERT inside open_stores returns from that function alone, so SetUp has to stop
    // here itself before it uses stores that were not opened.
    if (HasFatalFailure()) return;
    mf::output_file::Provider::Inputs inputs;
    inputs.selected_file_params = [] { return selected(); };
    inputs.output_file_counter = [] { return first_counter(); };
    inputs.default_pattern = "{input} {counter}";
    auto provider = mf::output_file::Provider::create(std::move(inputs)).value();
    handler = mf::Handler::create(app, *extensions_db,
                                  {settings, nullptr, shared_manifest, dependencies, provider, nullptr});
    // Taken before a job runs, so that notified can report a job's events from its start.
    receiver = handler->engine()->take_notifications();

    // These parameters belong to kId alone. They fix the output as "clip small.mp4" in out_dir,
    // the path the tests expect, and keep the input in place, which the tests need because they
    // read its size or bytes after the job.
    mf::CurrentFileParams own;
    own.outputDirectory = mf::file_params::CustomDirectory{out_dir.string()};
    own.outputFileName = mf::file_params::SpecificName{"clip small"};
    own.inputFileBehaviour = mf::InputFileBehaviourParams::Keep;
    own.enableCopyFsMetadata = false;
    handler->set_file_params(kId, own);
  }

  // The order is passed as JSON text, because the manifest stores these values as strings. The
  // options offer high, medium and low for video, so an entry of the order outside these three
  // would not be offered as a next quality.
  static std::string manifest_text(const std::string& order) {
    return remote_config_manifest::test::document(
        {{"quality_size_retry_order", order},
         {"quality_size_retry_skip_scenarios", "[]"},
         {"presets_options",
          R"({"video":{"sections":[{"id":"quality","options":[{"id":"high"},{"id":"medium"},{"id":"low"}]}]}})"}});
  }
  // Replaces the whole manifest document, not just the order. The tests call it before the run, so
  // that the job sees the new order from its first attempt.
  void set_order(const std::string& order) { put_manifest(manifest_text(order)); }
  // A one-second clip; a higher rate factor makes it smaller.
  void make_clip(const std::string& rate_factor) {
    // One second at 25 frames per second gives 25 frames to encode. The -nostdin flag keeps ffmpeg
    // from reading the terminal, -y lets it overwrite an earlier clip, and the quotes keep the
    // path one argument for the shell.
    const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                                "testsrc=duration=1:size=320x240:rate=25 -c:v libx264 -crf " +
                                rate_factor + " '" + input.string() + "'";
    ASSERT_TRUE(test_support::run_command(command).ok()) << command;
  }

  // Builds the job as the handler would see it: the file parameters are read back from the
  // handler, where SetUp stored them. The output path is resolved last, since it is worked out
  // from the override, the input path and the presets filled in above. For "medium" the presets
  // are {"quality":{"type":"medium"}}, the text the history row is later compared with.
  JobRecord record(const std::string& quality) {
    JobRecord job;
    job.id = kId;
    job.input_file_path = input.string();
    job.presets_global = json{{"quality", {{"type", quality}}}};
    job.media_type = mf::MediaType::Video;
    job.file_params = handler->get_per_file_params(kId);
    job.file_params_override = handler->get_per_file_params_override(kId);
    auto resolving = handler->stores().output_files->resolve_output_path(job.file_params_override, job.input_file_path,
                                                                           job.presets_global);
    job.files_params = block_on(std::move(resolving)).value();
    return job;
  }

  // The three arguments reach the fixture script as its string variables, and an empty string
  // leaves the behaviour off. With fail_on_iteration "1" the script refuses the second attempt, as
  // attempts count from 0, with the error "encode refused at attempt 1".
  storage::Extension extension(std::string fail_on_iteration = "", std::string realtime = "",
                               std::string mark_globals = "") {
    storage::Extension e;
    e.kind = storage::ExtensionKind::External;
    e.name = kName;
    e.codeJs = read_fixture();
    e.variables = {{"failOnIteration", variable_spec::External{VariableFormat::String, fail_on_iteration, "d"}},
                   {"realtime", variable_spec::External{VariableFormat::String, realtime, "d"}},
                   {"markGlobals", variable_spec::External{VariableFormat::String, mark_globals, "d"}}};
    return e;
  }

  std::shared_ptr<State> state() const { return handler->engine(); }

  // Returns once the task has ended, so the assertions after it see the final state. A test that
  // has to act while the job is running spawns the task itself instead.
  void run(const JobRecord& job, const storage::Extension& e) {
    state()->jobs.insert(kId, Job{Job::Pending{kId, job.input_file_path}});
    block_on(run_job_task(handler->job_context(), job, e));
  }

  // What was stored, once everything queued so far is.
  std::vector<Trace> traces() {
    block_on(dt::flush_traces(*extensions_db));
    // SQLite hands out rising rowids to rows as they are added, so this is the order of storing.
    // The step comparisons depend on it.
    auto rows = block_on(extensions_pool().fetch_all("SELECT * FROM debug_traces ORDER BY rowid"));
    EXPECT_TRUE(rows) << rows.error().render();
    std::vector<Trace> out;
    for (const auto& row : *rows) {
      auto trace = dt::DebugTrace::from_row(row).value();
      auto event = dt::InnerEvent::deserialize_json(trace.event).value();
      out.push_back({std::string(event.type_name()), trace.extension_name, event});
    }
    return out;
  }
  // The traces of the engine's own steps (no method calls, console lines or
  // output lines), in stored order.
  std::vector<std::string> step_types() {
    std::vector<std::string> out;
    for (const Trace& t : traces()) {
      // The search for "Line" drops the stdout and stderr lines together with their handling
      // results. How many of them there are depends on what ffmpeg prints, so they could not be
      // part of a fixed list.
      if (t.type == "ExtensionJsMethodInvoked" || t.type == "ExtensionConsoleLog" ||
          t.type.find("Line") != std::string::npos)
        continue;
      if (t.type == "JobUpdated") {
        const Job& job = std::get<dt::InnerEvent::JobUpdated>(t.event.value).job;
        // Running updates follow the progress lines and vary in number from run to run. Updates to
        // another state stay in the list, which is why a completed job shows a single JobUpdated
        // near its end.
        if (std::holds_alternative<Job::Running>(job.state)) continue;
      }
      out.push_back(t.type);
    }
    return out;
  }
  // Picks the events of one type, in stored order, and copies them because the vector from traces
  // is a temporary. Each call flushes and reads the table again, so a later call can return more
  // than an earlier one.
  template <class E>
  std::vector<E> events() {
    std::vector<E> out;
    for (const Trace& t : traces())
      if (const auto* e = std::get_if<E>(&t.event.value)) out.push_back(*e);
    return out;
  }

  // The events notified so far, in the order sent; the marker comes last.
  std::vector<JobEvent> notified() {
    // On an open channel with nothing left in it recv would keep waiting, so the method sends an
    // event of its own and reads until that comes back. Its id belongs to no job, so it cannot be
    // taken for a real event. A closed channel ends the loop too.
    const JobEvent marker{"marker", JobEvent::Kind::Changed};
    notifier::notify(state()->notifications(), marker);
    std::vector<JobEvent> out;
    while (true) {
      auto event = block_on(receiver->recv());
      if (!event || *event == marker) return out;
      out.push_back(*event);
    }
  }

  std::string history(const std::string& columns) {
    const std::string key = secure->get(service::sql::encryption_key::kStoreKey).value().value();
    std::string out = sql_test::sqlcipher_cli(
        database_path,
        "PRAGMA key = " + sql_test::quoted(key) + ";\n.mode list\n.separator |\nSELECT " + columns +
            " FROM jobs_history;\n",
        dir);
    return out.starts_with("ok\n") ? out.substr(3) : out;
  }

  // A missing root gives an empty list, the same as a root without files, and directories are not
  // listed. A test that cares whether a directory itself exists has to ask separately, as the
  // cancellation test does.
  std::vector<std::string> files_in(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
    // Directory iteration has no defined order, so the list is sorted to make it comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits (within the hang guard) until the predicate holds; it is looked at
  // again after every stored trace batch.
  template <class P>
  bool wait_until(P predicate) {
    std::unique_lock lock(mutex);
    return stored.wait_for(lock, runtime::test::kHangGuard, [&] {
      // The predicate runs without the mutex, so storing further traces is not held up while it
      // looks. The lock has to be held again before the lambda returns, because wait_for expects
      // it. The result is false when the guard's time runs out.
      lock.unlock();
      const bool holds = predicate();
      lock.lock();
      return holds;
    });
  }

  // The base class is constructed before these members, so dir is ready when the paths are built
  // from it.
  fs::path input = dir.path() / "clip.mp4";
  fs::path out_dir = dir.path() / "out";
  // Empty until SetUp has made the handler whose engine hands the receiver out.
  std::optional<runtime::UnboundedReceiver<JobEvent>> receiver;
};

// ---------------------------------------------------------------- success

TEST_F(JobTaskTest, ASmallerOutputCompletesWithTracesHistoryAndOneEndEvent) {
  make_clip(kLargeInput);
  run(record("medium"), extension());

  const auto job = state()->jobs.get(kId);
  ASSERT_TRUE(job);
  const auto* completed = std::get_if<Job::Completed>(&job->state);
  ASSERT_TRUE(completed) << codec::to_json_text(*job);
  const fs::path output = out_dir / "clip small.mp4";
  ASSERT_TRUE(completed->shared_values && completed->shared_values->output_files);
  // The recorded size has to be that of the file in its final place, so it is compared with the
  // file on disk.
  EXPECT_THAT(*completed->shared_values->output_files, ElementsAre(OutputFileInfo{output.string(), fs::file_size(output)}));
  EXPECT_EQ(completed->stage, JobStage::completed(kName));
  EXPECT_TRUE(completed->duration_millis.has_value());

  // The steps of one stage. The extension has two stages, so the group is appended twice below.
  const std::vector<std::string> stage_steps = {"ExtensionStageStarted", "ExtensionStageExecutablePrepared",
                                                "ExtensionStageProcessExit", "ExtensionStageProcessExitHandlingResult",
                                                "ExtensionStageFinished"};
  std::vector<std::string> expected = {"JobStarted", "ExtensionTemporaryDirectoryCreated",
                                       "ExtensionOutputFilesPrepared"};
  expected.insert(expected.end(), stage_steps.begin(), stage_steps.end());
  expected.insert(expected.end(), stage_steps.begin(), stage_steps.end());
  // The size is measured once, after both stages. A smaller output leaves nothing to retry, and
  // that is recorded as OutputSizeRetryUnavailable with the reason "output-not-larger" before the
  // job becomes Completed.
  expected.insert(expected.end(), {"OutputSizeRetryCandidateMeasured", "OutputSizeRetryUnavailable", "JobUpdated",
                                   "JobFinished"});
  EXPECT_THAT(step_types(), ElementsAreArray(expected));
  auto unavailable = events<dt::InnerEvent::OutputSizeRetryUnavailable>();
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].reason, "output-not-larger");
  EXPECT_EQ(unavailable[0].quality, "medium");
  // The encode reported its progress from ffmpeg's own lines.
  bool progressed = false;
  for (const auto& r : events<dt::InnerEvent::ExtensionStageProcessStdoutLineHandlingResult>())
    progressed = progressed || std::holds_alternative<jsbridge::models::on_new_line::Progress>(r.result);
  EXPECT_TRUE(progressed);

  const auto told = notified();
  // The end of the job is told by one TaskEnded event. An additional event of kind Completed would
  // announce the same end twice.
  EXPECT_EQ(std::count(told.begin(), told.end(), JobEvent{kId, JobEvent::Kind::TaskEnded}), 1);
  EXPECT_EQ(std::count_if(told.begin(), told.end(), [](const JobEvent& e) { return e.kind == JobEvent::Kind::Completed; }), 0);

  EXPECT_THAT(files_in(out_dir), ElementsAre("clip small.mp4"));
  // Both scratch directories must hold no files once the output has been placed.
  EXPECT_THAT(files_in(dir.path() / "cache/com.quenlo/intermediate-output"), IsEmpty());
  EXPECT_THAT(files_in(dir.path() / "cache/com.quenlo/temporary-jsext"), IsEmpty());

  // quote() makes a NULL print as NULL; in list mode it would otherwise look the same as an empty
  // string.
  const std::string row = history(
      "status, quote(error_details), extension_name, media_type, input_file_path, input_file_size_bytes, "
      "output_file_path, output_file_size_bytes, media_presets_global, media_presets_override, id");
  // The lone null before the id is the text stored for a job without preset overrides, not an SQL
  // NULL.
  EXPECT_EQ(row, "success|NULL|" + kName + "|video|" + input.string() + "|" + std::to_string(fs::file_size(input)) +
                     "|" + output.string() + "|" + std::to_string(fs::file_size(output)) +
                     R"(|{"quality":{"type":"medium"}}|null|)" + kId + "\n");
  // MatchesRegex has to match the whole text. The bar between the two times stands in brackets
  // because a bare one would mean "or".
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
  EXPECT_THAT(history("time_started, time_finished"), MatchesRegex(time + "[|]" + time + "\n"));
  EXPECT_EQ(history("count(*)"), "1\n");
}

TEST_F(JobTaskTest, WithoutItsHistoryTableTheJobStillCompletesAndReportsOnce) {
  std::mutex reports_lock;
  std::vector<std::pair<std::string, nlohmann::json>> reports;
  // The sink can be called from another thread than the test's, hence the lock. The payload
  // arrives as a pointer that may be null, so it is copied here and a missing one becomes JSON
  // null.
  app.set_report_sink([&](std::string_view id, const Error&, const nlohmann::json* payload) {
    std::lock_guard lock(reports_lock);
    reports.emplace_back(std::string(id), payload ? *payload : nlohmann::json());
  });
  // Removes just the history table. The traces live in the same database and stay readable, so the
  // test can still check that the job finished.
  ASSERT_TRUE(block_on(extensions_pool().execute_batch("DROP TABLE jobs_history;")));
  make_clip(kLargeInput);
  run(record("medium"), extension());

  const auto job = state()->jobs.get(kId);
  ASSERT_TRUE(job);
  EXPECT_TRUE(std::holds_alternative<Job::Completed>(job->state)) << codec::to_json_text(*job);
  EXPECT_THAT(events<dt::InnerEvent::JobFinished>(), ::testing::SizeIs(1));
  // The sink refers to local variables of this test, so it is removed before they go out of scope.
  app.set_report_sink({});
  std::lock_guard lock(reports_lock);
  // Reports of other kinds may arrive as well; the claim is about the history write, which must be
  // reported once and not per attempt to save.
  std::erase_if(reports, [](const auto& r) { return r.first != "job-database-upsert-error"; });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second.dump(),
            nlohmann::json({{"job_id", kId}, {"extension_name", kName}, {"status", "success"}}).dump());
}

// A job waits for the database it writes; when that cannot be opened, the
// job fails with the reason and no encoder runs.
TEST_F(JobTaskTest, AJobWhoseDatabaseCouldNotBeOpenedFailsWithTheReason) {
  // A second database that is made to fail on opening; the ASSERT_FALSE on its result below
  // confirms that it did.
  sql::Database unopened("extensions", (dir.path() / "databases_sqlite/other.db").string(), false,
                         sql::Database::Dependencies{service::sql::encryption_key::DatabaseEncryptionKey(), nullptr,
                                                     nullptr});
  unopened.expect_initialisation();
  // This handler shares the stores of the first but has its own engine and database. The file
  // parameters and the Pending entry therefore have to be set on it again.
  auto other = mf::Handler::create(app, unopened, handler->stores());
  other->set_file_params(kId, handler->get_per_file_params_override(kId).value());
  make_clip(kLargeInput);
  other->engine()->jobs.insert(kId, Job{Job::Pending{kId, input.string()}});
  // Spawned instead of run with block_on, because the job waits for a database that is initialised
  // just after this line. Blocking here would keep that initialisation from being reached.
  auto job_run = boost::asio::co_spawn(rt.io(), run_job_task(other->job_context(), record("medium"), extension()),
                                       boost::asio::use_future);
  const auto opened = block_on(unopened.initialise());
  ASSERT_FALSE(opened);
  // Waits for the task to end and rethrows an exception that escaped from it.
  job_run.get();

  const auto job = other->engine()->jobs.get(kId);
  ASSERT_TRUE(job);
  const auto* failed = std::get_if<Job::Error>(&job->state);
  ASSERT_TRUE(failed) << codec::to_json_text(*job);
  // The job shows the reason for the failed opening unchanged, as the database itself renders it.
  EXPECT_EQ(failed->error, opened.error().render());
  EXPECT_FALSE(fs::exists(out_dir / "clip small.mp4"));
}

// ---------------------------------------------------------------- the larger-output retry

struct RetryCase {
  const char* name;
  std::string input_rate_factor;
  std::string order;
  std::string fail_on_iteration;
  std::vector<std::string> selected;       // "from>to" per OutputSizeRetrySelected
  std::string unavailable_reason;          // empty: none recorded
  // Set when a retry is made to fail. In that case fail_on_iteration must hold a number, since the
  // test converts it with std::stoul.
  std::optional<std::string> fallback_error;
  std::string kept_quality;                // of the smallest attempt
  bool placed = true;                      // false: no attempt saved enough, the input is kept
  std::string first_quality = "high";
};

class Retry : public JobTaskTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retry, EndsWithTheSmallestGoodAttemptOrTheInput) {
  const RetryCase& c = GetParam();
  make_clip(c.input_rate_factor);
  set_order(c.order);
  // Read before the run, so that the input can later be compared byte for byte with what it was.
  const std::string original = sql_test::read_file(input.string());
  run(record(c.first_quality), extension(c.fail_on_iteration));

  const auto job = state()->jobs.get(kId);
  ASSERT_TRUE(job);
  ASSERT_TRUE(std::holds_alternative<Job::Completed>(job->state)) << codec::to_json_text(*job);
  std::vector<std::string> selected;
  for (const auto& s : events<dt::InnerEvent::OutputSizeRetrySelected>())
    selected.push_back(s.current_quality + ">" + s.next_quality);
  EXPECT_EQ(selected, c.selected);
  auto unavailable = events<dt::InnerEvent::OutputSizeRetryUnavailable>();
  // No reason is recorded when the retries end in a failure; the fallback event checked below
  // tells of the end instead.
  if (c.unavailable_reason.empty()) {
    EXPECT_THAT(unavailable, IsEmpty());
  } else {
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0].reason, c.unavailable_reason);
  }
  auto fallbacks = events<dt::InnerEvent::OutputSizeRetryFailureFallback>();
  if (c.fallback_error) {
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(fallbacks[0].error_message, *c.fallback_error);
    // Iteration indexes count from 0, so "1" stands for the first retry. In both failing cases the
    // smallest earlier attempt is the very first one, hence the fallback index 0.
    EXPECT_EQ(fallbacks[0].failed_iteration_index, std::stoul(c.fail_on_iteration));
    EXPECT_EQ(fallbacks[0].fallback_iteration_index, 0u);
  } else {
    EXPECT_THAT(fallbacks, IsEmpty());
  }
  // The kept attempt's presets are the ones recorded for the finished job.
  auto presets = state()->execution_presets.get(kId);
  ASSERT_TRUE(presets);
  EXPECT_EQ(quality_type(presets->presets), c.kept_quality);
  EXPECT_THAT(files_in(dir.path() / "cache/com.quenlo/intermediate-output"), IsEmpty());
  const auto& completed = std::get<Job::Completed>(job->state);
  ASSERT_TRUE(completed.shared_values && completed.shared_values->output_files);
  const auto& outputs = *completed.shared_values->output_files;
  if (c.placed) {
    EXPECT_THAT(files_in(out_dir), ElementsAre("clip small.mp4"));
    EXPECT_EQ(completed.warning, std::nullopt);
    EXPECT_EQ(history("status, quote(error_details)"), "success|NULL\n");
    return;
  }
  // Nothing placed: the input, as it was, is the job's output.
  EXPECT_THAT(files_in(out_dir), IsEmpty());
  // The size is the input's original one, so a job that saved nothing reports the same file going
  // in and coming out.
  EXPECT_THAT(outputs, ElementsAre(OutputFileInfo{input.string(), original.size()}));
  EXPECT_EQ(sql_test::read_file(input.string()), original);
  ASSERT_TRUE(completed.warning);
  // The size of the smallest attempt depends on the encoder, so any number is accepted there.
  EXPECT_THAT(*completed.warning, MatchesRegex("input-already-optimized input_size=" +
                                               std::to_string(original.size()) + " smallest_output_size=[0-9]+"));
  // Keeping the input still counts as a success in the history, with the input's path in the
  // output column.
  EXPECT_EQ(history("status, output_file_path"), "success|" + input.string() + "\n");
}

// In the first case high comes out larger than the input, medium is tried, its output is smaller,
// and the retries stop with "output-not-larger". In the last case medium is attempt 0 and high is
// attempt 1, both larger than the input, and low fails as attempt 2. The job goes back to attempt
// 0, but that is still larger than the input, so nothing is placed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retry,
    ::testing::Values(RetryCase{"LargerOutputRetriesAtTheNextQuality", kLargeInput, R"(["high","medium","low"])", "",
                                {"high>medium"}, "output-not-larger", std::nullopt, "medium"},
                      // The larger success is no output a person keeps.
                      RetryCase{"FailingRetryAfterALargerSuccessKeepsTheInput", kLargeInput,
                                R"(["high","medium","low"])", "1", {"high>medium"}, "",
                                "encode refused at attempt 1", "high", false},
                      RetryCase{"AQualityListedTwiceIsNotRunAgain", kSmallInput, R"(["high","medium","high"])", "",
                                {"high>medium"}, "no-valid-next-quality", std::nullopt, "medium", false},
                      // Medium is smaller than the later high, and both larger than the input.
                      RetryCase{"TheSmallestAttemptIsKeptNotTheLast", kSmallInput, R"(["medium","high"])", "",
                                {"medium>high"}, "no-valid-next-quality", std::nullopt, "medium", false, "medium"},
                      // A failure after two larger attempts falls back to the smaller of them.
                      RetryCase{"AFailingRetryFallsBackToTheSmallestAttempt", kSmallInput,
                                R"(["medium","high","low"])", "2", {"medium>high", "high>low"}, "",
                                "encode refused at attempt 2", "medium", false, "medium"}),
    test_support::CaseName());

// What the REPL or the extension leaves in its instance lasts as long as the
// attempt: the retry at the next quality starts from a fresh instance.
TEST_F(JobTaskTest, GlobalsLastUntilTheAttemptEnds) {
  make_clip(kLargeInput);
  set_order(R"(["high","medium","low"])");
  // High is larger than this input, so a second attempt at medium follows. Without it the test
  // could not tell whether an instance outlives its attempt.
  run(record("high"), extension("", "", "yes"));

  const auto job = state()->jobs.get(kId);
  ASSERT_TRUE(job && std::holds_alternative<Job::Completed>(job->state)) << codec::to_json_text(*job);
  ASSERT_EQ(events<dt::InnerEvent::OutputSizeRetrySelected>().size(), 1u);
  // Collects the mark that a stage passes to ffmpeg as "comment=...". The prefix is 8 characters
  // long and is cut off.
  std::vector<std::string> marks;
  for (const auto& prepared : events<dt::InnerEvent::ExtensionStageExecutablePrepared>())
    for (const std::string& arg : prepared.execution_info.args)
      if (arg.starts_with("comment=")) marks.push_back(arg.substr(8));
  // Two attempts of two stages each. The first stage of an attempt finds no mark, the second finds
  // the one its predecessor left. A "kept" in third place would mean that the instance had
  // survived into the retry.
  EXPECT_THAT(marks, ElementsAre("fresh", "kept", "fresh", "kept"));
}

// ---------------------------------------------------------------- cancellation

TEST_F(JobTaskTest, CancellingTheEncodeLeavesNothingBehind) {
  make_clip(kLargeInput);
  const JobRecord job = record("medium");
  state()->jobs.insert(kId, Job{Job::Pending{kId, job.input_file_path}});
  auto task = run_job_task(handler->job_context(), job, extension("", "yes"));
  // The job runs on the runtime's own io context, leaving this thread free to watch it and cancel
  // it halfway.
  std::future<void> ended = boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future);

  // Running the encode, with a progress line from ffmpeg handled.
  const bool encoding = wait_until([&] {
    // Progress holds a float once a progress line has been handled and may be Indeterminate
    // before. Waiting for the float makes sure that the encoder is really working when the job is
    // cancelled.
    auto current = state()->jobs.get(kId);
    const auto* running = current ? std::get_if<Job::Running>(&current->state) : nullptr;
    return running && running->stage.id == "encode" && std::holds_alternative<float>(running->progress);
  });
  ASSERT_TRUE(encoding);
  // With -f pgrep searches whole command lines, and the temporary name in them carries the job id
  // and the attempt number. The first line of the answer is taken as the encoder's pid.
  const auto pids = test_support::run_command("pgrep -f 'quenlo-tmp-" + kId + "-iteration-0'").output;
  ASSERT_FALSE(pids.empty());
  const std::string pid = pids.substr(0, pids.find('\n'));

  auto cancelling = state_jobs::cancel_job(dt::CancelJobReason::make("cancel_busy_job"), state(), kId,
                                           job.input_file_path, false);
  ASSERT_TRUE(block_on(std::move(cancelling)));
  // Waits with a limit, so a cancelled job that hangs fails the test instead of blocking it.
  ASSERT_EQ(ended.wait_for(runtime::test::kHangGuard), std::future_status::ready);

  // pgrep exits with an error when it finds nothing, so a failed command is the good result here.
  // The pid is used as a group id, which requires the encoder to lead a process group of its own;
  // children it started in that group are then covered too.
  EXPECT_FALSE(test_support::run_command("pgrep -g " + pid).ok()) << "process group " << pid << " is still there";
  // A cancelled job is taken out of the state altogether, not left there as an error.
  EXPECT_FALSE(state()->jobs.contains(kId));
  std::vector<std::optional<std::string>> stage_errors;
  for (const auto& f : events<dt::InnerEvent::ExtensionStageFinished>()) stage_errors.push_back(f.error_message);
  // A single entry means that the second stage did not run after the first was killed.
  EXPECT_THAT(stage_errors, ElementsAre(std::optional<std::string>("killed_by_user")));
  EXPECT_THAT(events<dt::InnerEvent::JobFinished>(), IsEmpty());
  EXPECT_THAT(events<dt::InnerEvent::JobCancelled>(), ::testing::SizeIs(1));
  EXPECT_THAT(files_in(out_dir), IsEmpty());
  EXPECT_THAT(files_in(dir.path() / "cache/com.quenlo/intermediate-output"), IsEmpty());
  // The files of the attempt are deleted but its directory stays. files_in does not list
  // directories, so this needs its own check.
  EXPECT_TRUE(fs::is_directory(dir.path() / "cache/com.quenlo/intermediate-output" / (kId + "-iteration-0")));
  EXPECT_EQ(history("count(*)"), "0\n");
}

// ---------------------------------------------------------------- the input as handed over

// A clip handed over, then swapped for a link to another one while it
// waited: the job fails with the input error before its first process, and
// its row says so.
TEST_F(JobTaskTest, AnInputSwappedForALinkSinceItWasHandedOverIsNotRead) {
  make_clip(kLargeInput);
  JobRecord job = record("medium");
  // The hand-over has to be recorded while the path still leads to the clip itself; the swap below
  // comes after it.
  job.handed_over = handed_over_input(input.string());
  ASSERT_TRUE(job.handed_over);
  const fs::path elsewhere = dir.path() / "elsewhere.mp4";
  // The clip is merely renamed, so the link leads to the very same file in a new place. Even that
  // counts as another file than the one handed over.
  fs::rename(input, elsewhere);
  fs::create_symlink(elsewhere, input);
  run(job, extension());

  const auto ended = state()->jobs.get(kId);
  ASSERT_TRUE(ended);
  const auto* failed = std::get_if<Job::Error>(&ended->state);
  ASSERT_TRUE(failed) << codec::to_json_text(*ended);
  const std::string error = "input-file-unavailable path=" + input.string() +
                            " operation=metadata error=the path leads to another file than the one handed over";
  EXPECT_EQ(failed->error, error);
  EXPECT_EQ(failed->error_kind, JobErrorKind::InputFileUnavailable);
  // The input is checked as part of the first stage, before its process starts, so the error
  // carries that stage and no process exit is traced.
  EXPECT_EQ(failed->stage.id, "encode");
  EXPECT_THAT(events<dt::InnerEvent::ExtensionStageProcessExit>(), IsEmpty());
  EXPECT_THAT(files_in(out_dir), IsEmpty());
  EXPECT_EQ(history("status, error_details, quote(output_file_path)"), "error|" + error + "|NULL\n");
}

// What the input path leads to just before a process reads it, against
// where it led at hand-over: the same file passes, also written in place or
// reached through a link; anything else in its place fails, and with no
// hand-over any regular file passes.
struct InputCase {
  const char* name;
  // Receives the path as the job would see it, which may be a link, and the temporary directory
  // for additional files.
  void (*change)(const fs::path& input, const fs::path& dir);
  const char* error;  // "" when it passes; the input path follows "path="
  bool through_link = false;
  bool handed_over = true;
};

class InputAsHandedOver : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputAsHandedOver, PassesOnlyForTheFileHandedOver) {
  const InputCase& c = GetParam();
  sql_test::TempDir dir;
  const fs::path file = dir.path() / "clip.mp4";
  // The stream is a temporary and closes at the end of the statement, so the content is on disk
  // before the file's identity is taken.
  std::ofstream(file) << "clip";
  const fs::path input = c.through_link ? dir.path() / "link.mp4" : file;
  if (c.through_link) fs::create_symlink(file, input);
  std::optional<HandedOverInput> handed_over;
  if (c.handed_over) handed_over = handed_over_input(input.string());
  // Guards the case itself: without a recorded hand-over a changed input would pass for the wrong
  // reason.
  ASSERT_TRUE(handed_over || !c.handed_over);
  c.change(input, dir.path());

  const auto now = input_as_handed_over(input.string(), handed_over);
  const std::string expected = c.error;
  if (expected.empty()) {
    const auto* identity = std::get_if<InputIdentity>(&now);
    ASSERT_TRUE(identity) << std::get<InputUnavailable>(now).message;
    // On success the result carries the identity the path has now, after the change, so a caller
    // can compare against it later.
    EXPECT_EQ(*identity, placement::identity_of(input.string()).value());
    return;
  }
  const auto* unavailable = std::get_if<InputUnavailable>(&now);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->kind, JobErrorKind::InputFileUnavailable);
  // The table cannot know the temporary path, so it is inserted after the first word.
  // "input-file-unavailable operation=metadata ..." becomes "input-file-unavailable path=<input>
  // operation=metadata ...", and a message of one word gets the path at its end.
  const auto space = expected.find(' ');
  EXPECT_EQ(unavailable->message, expected.substr(0, space) + " path=" + input.string() +
                                      (space == std::string::npos ? "" : expected.substr(space)));
}

void untouched(const fs::path&, const fs::path&) {}
// Appending changes the content and the size but keeps the same file, which must still pass.
void written_in_place(const fs::path& input, const fs::path&) { std::ofstream(input, std::ios::app) << " more"; }
// The link is made under another name and then renamed over the input. rename replaces the
// directory entry in one step, so the path is at no moment missing.
void link_to_another_file(const fs::path& input, const fs::path& dir) {
  std::ofstream(dir / "other.mp4") << "other";
  fs::create_symlink(dir / "other.mp4", dir / "swap");
  fs::rename(dir / "swap", input);
}
// The original file is still what the path reaches, just in another place. After the rename a
// plain input is already gone, and fs::remove then does nothing; for an input that is a link it
// deletes the link.
void moved_away_behind_a_link(const fs::path& input, const fs::path& dir) {
  fs::rename(fs::canonical(input), dir / "moved.mp4");
  fs::remove(input);
  fs::create_symlink(dir / "moved.mp4", input);
}
// The new file has the same four bytes as the old one, so equal content is not enough to pass.
// canonical follows a link first: with through_link the link stays as it is and its target is
// replaced.
void new_file_under_its_name(const fs::path& input, const fs::path& dir) {
  std::ofstream(dir / "new") << "clip";
  fs::rename(dir / "new", fs::canonical(input));
}
// With through_link this deletes the target and leaves the link dangling, which is reported like a
// missing file.
void removed(const fs::path& input, const fs::path&) { fs::remove(fs::canonical(input)); }
void made_a_directory(const fs::path& input, const fs::path&) {
  fs::remove(input);
  fs::create_directory(input);
}

constexpr const char* kAnother = "input-file-unavailable operation=metadata error=the path leads to another file "
                                 "than the one handed over";
constexpr const char* kMissing = "input-file-unavailable operation=metadata error=No such file or directory";

// The trailing flags are through_link, then handed_over. In the last case the path leads to
// another file, but with no hand-over to compare against any regular file is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputAsHandedOver,
    ::testing::Values(InputCase{"untouched", untouched, ""}, InputCase{"written_in_place", written_in_place, ""},
                      InputCase{"through_a_link", written_in_place, "", true},
                      InputCase{"link_to_another_file", link_to_another_file, kAnother},
                      InputCase{"moved_away_behind_a_link", moved_away_behind_a_link, kAnother},
                      InputCase{"new_file_under_its_name", new_file_under_its_name, kAnother},
                      InputCase{"link_target_replaced", new_file_under_its_name, kAnother, true},
                      InputCase{"removed", removed, kMissing}, InputCase{"link_left_dangling", removed, kMissing, true},
                      InputCase{"a_directory", made_a_directory, "input-path-is-not-file"},
                      InputCase{"not_handed_over", link_to_another_file, "", false, false}),
    test_support::CaseName());

// ---------------------------------------------------------------- one stage's events

struct StageEventsCase {
  const char* name;
  std::vector<process::ProcessEvent> events;
  // The expected error of the stage; empty when the stage succeeds.
  std::optional<std::string> error;
  bool one_read = false;  // every event handed over at once
};

class StageEvents : public JobTaskTest, public ::testing::WithParamInterface<StageEventsCase> {};

// One event at a time, as a process that writes a line per read.
runtime::Task<std::vector<process::ProcessEvent>> next_of(std::shared_ptr<std::vector<process::ProcessEvent>> left) {
  std::vector<process::ProcessEvent> events;
  // An empty batch tells the observer that the stream has ended. The list is shared, so what one
  // call takes out is gone for the next.
  if (left->empty()) co_return events;
  events.push_back(std::move(left->front()));
  left->erase(left->begin());
  co_return events;
}

runtime::Task<std::vector<process::ProcessEvent>> all_of(std::shared_ptr<std::vector<process::ProcessEvent>> left) {
  // Takes the whole list and leaves an empty one behind, so a second call returns the end of the
  // stream.
  co_return std::exchange(*left, {});
}

// Feeds made-up process events to the observer without starting an encoder. The JavaScript
// environment is real, because for an ordinary failing exit the error text comes from the
// extension.
TEST_P(StageEvents, DecideTheStageError) {
  const StageEventsCase& c = GetParam();
  make_clip(kSmallInput);
  const JobRecord job = record("medium");
  storage::Extension e = extension();
  auto setup = block_on(js::prepare_runtime(std::nullopt, handler->job_context(), e));
  ASSERT_TRUE(setup) << setup.error().render();
  auto made = block_on(js::create_job_environment(std::move(*setup), std::nullopt, handler->job_context(), e, false, 0));
  ASSERT_TRUE(made) << made.error().render();

  observer::LineContext context{kId, job.input_file_path, *made, job.input_params(), std::nullopt};
  // Poses as the second of the two stages. The observer leaves its verdict in this object, and the
  // test reads it back from run.error.
  observer::StageRun run{JobStage{"remux", 1, 2, kName}, {"remux", "ffmpeg"}, {}, nullptr, {}, {}, std::nullopt};
  auto left = std::make_shared<std::vector<process::ProcessEvent>>(c.events);
  NextProcessEvents next = [left] { return next_of(left); };
  if (c.one_read) next = [left] { return all_of(left); };
  block_on(observe_stage_events(state(), context, run, std::move(next)));
  EXPECT_EQ(run.error, c.error);
}

// Three different sources of an error meet here. A stream that ends without an exit event gets the
// engine's own message. An exit whose flag is true becomes "killed_by_user" whatever the signal. A
// plain exit code 1 is put to the extension, whose answer contains the exit as JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, StageEvents,
    ::testing::Values(
        StageEventsCase{"StreamEndingWithoutExitReportFails",
                        {process::Stdout{"frame=25"}},
                        "ext-engine-exit-missing " + kName},
        StageEventsCase{"ExitCodeZeroCompletes", {process::Stdout{"frame=25"}, process::Exit{process::ExitCode{0}, false}},
                        std::nullopt},
        StageEventsCase{"LinesAndExitOfOneReadComplete",
                        {process::Stdout{"frame=25"}, process::Stderr{"done"}, process::Exit{process::ExitCode{0}, false}},
                        std::nullopt, true},
        StageEventsCase{"KilledProcessFailsAsKilledByUser", {process::Exit{process::ExitSignal{9}, true}},
                        "killed_by_user"},
        StageEventsCase{"OtherExitIsTheExtensionsAnswer", {process::Exit{process::ExitCode{1}, false}},
                        R"(remux ended with {"type":"code","code":1})"}),
    test_support::CaseName());

// ---------------------------------------------------------------- failed stages

struct KindCase {
  const char* name;
  std::string error;
  // Stands for the process's stderr; stdout is the same harmless "frame=1" in every case.
  std::vector<std::string> stderr_lines;
  std::optional<JobErrorKind> kind;
};

class ErrorKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ErrorKind, ComesFromTheFirstMatchingList) {
  const KindCase& c = GetParam();
  EXPECT_EQ(error_kind_of(c.error, {"frame=1"}, c.stderr_lines), c.kind);
}

// The lists are tried in a fixed order: "Error setting option FPS" is about an option as well as a
// frame rate, and the frame rate wins. The last two cases belong together. "fps=0.00" as a
// progress line gives no kind, while "fps=0" inside an error sentence does, so progress output has
// to be told apart from errors before matching.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorKind,
    ::testing::Values(KindCase{"FrameRateBeatsToolArguments", "exit 1", {"[x] Error setting option FPS"},
                               JobErrorKind::InvalidFrameRate},
                      KindCase{"MuxerInTheErrorText", "Unknown Muxer foo", {}, JobErrorKind::InvalidOutputFormat},
                      KindCase{"ToolArguments", "exit 1", {"Invalid argument"}, JobErrorKind::InvalidToolArguments},
                      KindCase{"NothingKnown", "exit 1", {"broken pipe"}, std::nullopt},
                      // ffmpeg's progress before its first frame says fps=0, whatever failed.
                      KindCase{"ProgressLinesAreNoError", "intermediate-output-disk-full path=/i",
                               {"frame=0", "fps=0.00", "stream_0_0_q=0.0", "progress=end",
                                "frame=    0 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A speed=N/A"},
                               std::nullopt},
                      KindCase{"AnErrorLineNamingFps0", "exit 1", {"Error: fps=0 is not a frame rate"},
                               JobErrorKind::InvalidFrameRate}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::ext::engine::media_file

namespace quenlo::features::ext::engine::media_file {
namespace {

// ---------------------------------------------------------------- retry rules

const nlohmann::json kOptions = nlohmann::json::parse(
    R"({"video":{"sections":[{"id":"format","options":[{"id":"medium"}]},)"
    R"({"id":"quality","options":[{"id":"high"},{"id":"low"}]},{"id":"quality","options":[{"id":"medium"}]}]}})");

struct NextQualityCase {
  const char* name;
  std::vector<std::string> order;
  std::string current;
  mf::MediaType type;
  // Empty when there is nothing to retry with.
  std::optional<std::string> next;
};

class NextQuality : public ::testing::TestWithParam<NextQualityCase> {};

TEST_P(NextQuality, IsTheFirstOfferedLaterEntry) {
  const NextQualityCase& c = GetParam();
  EXPECT_EQ(next_quality_in(c.order, c.current, kOptions, c.type), c.next);
}

// In the first case the scan starts after "high", passes the blank and "medium", and stops at
// "low". "medium" does appear in the options, under "format" and in a second quality section, but
// neither may count. A current quality that is not in the order gives the scan no place to start,
// so the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextQuality,
    ::testing::Values(
        // Only the first "quality" section counts: medium is not offered.
        NextQualityCase{"SkipsBlankAndUnofferedEntries", {"high", " ", "medium", "low"}, "high", mf::MediaType::Video,
                        "low"},
        NextQualityCase{"CurrentNotListed", {"high", "low"}, "original", mf::MediaType::Video, std::nullopt},
        NextQualityCase{"LastEntryHasNoNext", {"high", "low"}, "low", mf::MediaType::Video, std::nullopt},
        NextQualityCase{"MediaTypeWithoutOptions", {"high", "low"}, "high", mf::MediaType::Gif, std::nullopt}),
    test_support::CaseName());

struct SkipRuleCase {
  const char* name;
  std::string rules;
  std::string input;
  std::vector<std::string> outputs;
  // The trimmed id of the rule that applies, or empty when none does.
  std::optional<std::string> applies;
  // Position in the array, the id if one could be read, and the problem found.
  std::vector<InvalidSkipRule> invalid;
};

class SkipRules : public ::testing::TestWithParam<SkipRuleCase> {};

TEST_P(SkipRules, FirstApplyingRuleEndsTheScan) {
  const SkipRuleCase& c = GetParam();
  // The media type is "video" throughout; the cases vary the rules and the file extensions.
  SkipRuleScan scan = scan_skip_rules(nlohmann::json::parse(c.rules), "video", c.input, c.outputs);
  EXPECT_EQ(scan.applying_rule_id, c.applies);
  EXPECT_EQ(scan.invalid, c.invalid);
}

// In the second case the number 3 is reported at index 0 without an id, and "a" at index 1 because
// its media_types is a string. "b" has no lists, and a missing list matches anything, so it
// applies and "c" is not looked at. Normalising trims blanks, ignores letter case and drops the
// leading dot: ".MOV" matches "mov", while " . " has nothing left and is reported as empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipRules,
    ::testing::Values(
        SkipRuleCase{"NormalisedListsMatch",
                     R"([{"id":" keep ","media_types":["VIDEO"],"input_extensions":[".MOV"],"output_extensions":["*"]}])",
                     "mov",
                     {"mp4"},
                     "keep",
                     {}},
        SkipRuleCase{"InvalidRulesAreReportedAndSkipped",
                     R"([3,{"id":"a","media_types":"video"},{"id":"b"},{"id":"c"}])",
                     "mov",
                     {"mp4"},
                     "b",
                     {{0, std::nullopt, "rule must be an object"},
                      {1, "a", "rule media_types must be an array when present"}}},
        SkipRuleCase{"ElementProblems",
                     R"([{"id":""},{"id":"x","input_extensions":[1]},{"id":"y","output_extensions":[" . "]}])",
                     "mov",
                     {"mp4"},
                     std::nullopt,
                     {{0, std::nullopt, "rule id must be a non-empty string"},
                      {1, "x", "rule input_extensions must contain only strings"},
                      {2, "y", "rule output_extensions contains an empty value"}}},
        SkipRuleCase{"NoListMatches", R"([{"id":"gif","media_types":["gif"]},{"id":"o","output_extensions":["webm"]}])",
                     "mov", {"mp4", "m4a"}, std::nullopt, {}},
        SkipRuleCase{"RulesNotAnArray", R"({"id":"a"})", "mov", {"mp4"}, std::nullopt,
                     {{std::nullopt, std::nullopt, "quality_size_retry_skip_scenarios must be an array"}}}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::ext::engine::media_file

namespace quenlo::features::ext::engine::media_file {
namespace {

// ---------------------------------------------------------------- machinery failures

// A job that ran and failed outside its stages writes its row as any failure does.
TEST_F(JobTaskTest, AnUnknownExecutableEndsTheJobInErrorWithItsHistoryRow) {
  make_clip(kSmallInput);
  storage::Extension e = extension();
  // The stage names the executable "nope", while prepareExecutables offers none. The script itself
  // is valid, so the job gets as far as its first stage and fails on looking the executable up.
  e.codeJs = R"(export default {
    extensionMetadata() { return { name: "x", version: 1, description: "", supportedMediaType: "video" }; },
    prepareExecutables() { return {}; },
    prepareStages() { return { stages: [{ id: "encode", executableId: "nope" }], files: {} }; },
  };)";
  run(record("medium"), e);

  const auto job = state()->jobs.get(kId);
  ASSERT_TRUE(job);
  const auto* failed = std::get_if<Job::Error>(&job->state);
  ASSERT_TRUE(failed) << codec::to_json_text(*job);
  EXPECT_EQ(failed->error, "executable-id-not-found nope");
  // The failure does not come from a process of the stage, so the error carries the placeholder
  // stage, even though the traces show that one stage had started.
  EXPECT_EQ(failed->stage, JobStage::error_without_stage());
  EXPECT_TRUE(failed->duration_millis.has_value());
  auto errors = events<dt::InnerEvent::JobError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error_message, "executable-id-not-found nope");
  EXPECT_THAT(events<dt::InnerEvent::ExtensionStageStarted>(), ::testing::SizeIs(1));
  EXPECT_THAT(events<dt::InnerEvent::JobFinished>(), IsEmpty());
  // A job that fails this way must not leave its JavaScript instance behind in the engine's state.
  EXPECT_FALSE(state()->retained_instances.get(kId).has_value());
  // The error text goes into the row unchanged, and the output path is a real NULL because nothing
  // was produced.
  EXPECT_EQ(history("status, error_details, quote(output_file_path)"), "error|executable-id-not-found nope|NULL\n");
}

}  // namespace
}  // namespace quenlo::features::ext::engine::media_file
