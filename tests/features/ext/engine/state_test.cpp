// The engine's tables, the updater, the notifier and the two ways a job fails
// outside a stage.
#include <cmath>
#include <limits>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <tuple>
#include <nlohmann/json.hpp>

#include "features/analytics/analytics_support.hpp"
#include "features/ext/engine/cancel.hpp"
#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/engine/notifier.hpp"
#include "features/ext/engine/repl.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/ext/sql/database.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/osexec/process.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::ext::engine {
namespace {

namespace fs = std::filesystem;
using debug_traces::DebugTrace;
using debug_traces::InnerEvent;
using service::sql::encryption_key::DatabaseEncryptionKey;
using state_jobs::Clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Never sent by the engine: marks the end of what was notified before it.
const JobEvent kMarker{"marker", JobEvent::Kind::Changed};
// What one change of file_a sends.
const JobEvent kChanged{"file_a", JobEvent::Kind::Changed};
// A job that ends sends one of these two in place of Changed, so the expected lists below hold a
// single event even for a terminal update.
const JobEvent kCompleted{"file_a", JobEvent::Kind::Completed};
const JobEvent kFailed{"file_a", JobEvent::Kind::Failed};

// The app the engine runs against here, with an analytics client that keeps reports so a test can
// read them back.
class TestApp final : public test_support::TestApp {
 public:
  // The recorder is declared below but already built here: member initialisers run before the
  // constructor body, so the client handed over is not null.
  TestApp() {
    manage<analytics::client::Client>(recorder);
    analytics::tracker::install_report_sink(*this);
  }
  std::shared_ptr<analytics::test::RecordingClient> recorder = std::make_shared<analytics::test::RecordingClient>();
};

// Builders for one job in each state. The input path follows from the id (file_a gives
// /in/file_a.mp4), so two calls with the same arguments compare equal and can serve as both input
// and expectation.
Job queued(std::string id = "file_a") { return Job{Job::Queued{id, "/in/" + id + ".mp4"}}; }
Job pending(std::string id = "file_a") { return Job{Job::Pending{id, "/in/" + id + ".mp4"}}; }
// The stage is fixed, so two running jobs with the same id differ only in progress and extension
// name. That is what the progress cases rely on.
Job running(JobProgress progress, std::optional<std::string> extension = "x", std::string id = "file_a") {
  return Job{Job::Running{id, "/in/" + id + ".mp4", progress, JobStage{"encode", 0, 2, std::move(extension)}}};
}
Job completed(std::optional<JobSharedValues> shared, std::optional<std::uint64_t> duration, std::string id = "file_a") {
  return Job{Job::Completed{id, "/in/" + id + ".mp4", JobStage::completed("x"), std::move(shared), duration}};
}
Job failed(std::string error, std::optional<std::string> extension = "x", std::string id = "file_a") {
  return Job{Job::Error{id, "/in/" + id + ".mp4", std::move(error), std::nullopt,
                        JobStage{"encode", 1, 2, std::move(extension)}, {}, {}, std::nullopt}};
}
// The input path is that of file_a whatever job the values are put into, so this suits the default
// id. Two calls differ only in the output path.
JobSharedValues shared(std::string output) {
  return JobSharedValues{"/in/file_a.mp4", std::vector<OutputFileInfo>{{std::move(output), 10}}};
}

// One stored trace as the tests look at it.
struct Trace {
  std::string type;
  std::string job_id;
  std::optional<std::string> extension_name;
  // The whole decoded event, so a test can take out the alternative it expects with std::get; a
  // different kind then throws instead of passing unnoticed.
  InnerEvent event;
};

// Gives each test its own directory, database, state and receiving end. Tests act on the state,
// then read back what was stored through traces() and what was sent through notified().
class EngineStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite creates a missing database file but not the directories above it, so this has to come
    // before initialise().
    fs::create_directories(dir.path() / "databases_sqlite");
    sql::Database db("extensions", dir / "databases_sqlite/extensions.db", false,
                     {DatabaseEncryptionKey(), storage, nullptr});
    auto opened = rt.run(db.initialise());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // state.
    ASSERT_TRUE(opened) << opened.error().render();
    state = std::make_shared<State>(app, db);
    // The receiving end can be taken once per state. The fixture takes it here, so tests built on
    // it have to read events through notified().
    receiver = state->take_notifications();
    ASSERT_TRUE(receiver.has_value());
  }

  // The events notified so far, in arrival order; the marker comes last.
  std::vector<JobEvent> notified() {
    // Sending the marker first means the loop below has an event to stop at, even when the test
    // sent nothing; without it recv() would wait for an event that does not come. Reading also
    // uses the events up, so a second call returns just what was sent in between.
    notifier::notify(state->notifications(), kMarker);
    std::vector<JobEvent> out;
    while (true) {
      auto event = rt.run(receiver->recv());
      if (!event || *event == kMarker) return out;
      out.push_back(*event);
    }
  }

  // What was stored, once everything queued so far is.
  std::vector<Trace> traces() {
    // Traces are written in the background, so the select has to wait for the flush or it could
    // miss rows. Ordering by rowid gives the order of insertion, which lets tests check stored[0]
    // before stored[1].
    rt.run(debug_traces::flush_traces(state->database()));
    auto rows = rt.run(rt.run(state->database().pool()).value().fetch_all("SELECT * FROM debug_traces ORDER BY rowid"));
    EXPECT_TRUE(rows) << rows.error().render();
    std::vector<Trace> out;
    for (const auto& row : *rows) {
      auto trace = DebugTrace::from_row(row).value();
      auto event = InnerEvent::deserialize_json(trace.event).value();
      out.push_back({std::string(event.type_name()), trace.job_id, trace.extension_name, event});
    }
    return out;
  }

  // Runs the updater to its end, so the table can be checked as soon as this returns. With insert
  // false, a job whose id is not in the table is dropped; with insert true it is stored either
  // way.
  void update(Job job, bool insert, std::string id = "file_a") {
    rt.run(updater::update_job(state, std::move(id), std::move(job), insert));
  }

  // Members are destroyed in reverse order, so the receiver and the state go first, then the app
  // and the directory, and the runtime last. Keep this order when adding members: the state is
  // built from the app and a database file inside the directory.
  sql_test::TestRuntime rt{1};
  sql_test::TempDir dir;
  std::shared_ptr<service::secure_storage::SecureStorage> storage =
      std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>());
  TestApp app;
  std::shared_ptr<State> state;
  // Empty until SetUp fills it, since it comes out of a state that does not exist before then.
  std::optional<runtime::UnboundedReceiver<JobEvent>> receiver;
};

// ---------------------------------------------------------------- the updater

struct UpdateCase {
  std::string name;
  // Without a value the table starts with no entry for file_a.
  std::optional<Job> before;
  Job next;
  bool insert = true;
  // What the table holds afterwards.
  std::optional<Job> stored;
  // The JobUpdated trace's extension name, when a trace is expected.
  std::optional<std::optional<std::string>> trace;
  // In the order sent; an empty list means that nothing may be sent.
  std::vector<JobEvent> events;
};

class Updater : public EngineStateTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(Updater, StoresTracesAndNotifiesOnlyChanges) {
  const UpdateCase& c = GetParam();
  if (c.before) {
    // Stored straight into the table, past the updater, so the starting job leaves no trace and no
    // event that could be mistaken for those of the update.
    state->jobs.insert("file_a", *c.before);
  }
  update(c.next, c.insert);

  // Compared with its own expectation and not with next, because the two can differ: a second
  // completion with /out/b and 9 ms leaves /out/a and 9 ms in the table.
  EXPECT_EQ(state->jobs.get("file_a"), c.stored);
  auto stored_traces = traces();
  // Two optionals, one inside the other: the outer one empty means no trace at all, the inner one
  // empty means a trace that names no extension, as for a queued job.
  if (c.trace) {
    ASSERT_EQ(stored_traces.size(), 1U);
    EXPECT_EQ(stored_traces[0].type, "JobUpdated");
    EXPECT_EQ(stored_traces[0].job_id, "file_a");
    EXPECT_EQ(stored_traces[0].extension_name, *c.trace);
    EXPECT_EQ(std::get<InnerEvent::JobUpdated>(stored_traces[0].event.value).job, c.next);
  } else {
    EXPECT_THAT(stored_traces, IsEmpty());
  }
  EXPECT_EQ(notified(), c.events);
}

// Storing and telling are separate. Progress from 41.995 to 42.0 moves by 0.005, under the
// hundredth, so 42.0 is stored but neither traced nor sent; from 41.98 it moves by 0.02 and is
// both. Queued again counts as a change, pending again does not. A completed job updated without
// insert keeps its old shared values and takes the new duration; with insert it is replaced whole
// and told again. An unknown id without insert leaves no entry, trace or event.
INSTANTIATE_TEST_SUITE_P(
    Cases, Updater,
    ::testing::Values(
        UpdateCase{"QueuedAgainIsAChange", queued(), queued(), true, queued(), std::optional<std::string>(), {kChanged}},
        UpdateCase{"FirstQueuedIsInserted", std::nullopt, queued(), true, queued(), std::optional<std::string>(), {kChanged}},
        UpdateCase{"PendingAgainIsNoChange", pending(), pending(), true, pending(), std::nullopt, {}},
        UpdateCase{"RunningNamesItsExtension", pending(), running(Indeterminate{}), false, running(Indeterminate{}),
                   std::optional<std::string>("x"), {kChanged}},
        UpdateCase{"ProgressWithinAHundredthIsNoChange", running(41.995f), running(42.0f), false, running(42.0f),
                   std::nullopt, {}},
        UpdateCase{"ProgressBeyondAHundredthIsAChange", running(41.98f), running(42.0f), false, running(42.0f),
                   std::optional<std::string>("x"), {kChanged}},
        UpdateCase{"RunningToErrorNamesTheExtension", running(10.0f), failed("boom"), false, failed("boom"),
                   std::optional<std::string>("x"), {kFailed}},
        UpdateCase{"CompletedIsTold", running(10.0f), completed(shared("/out/a"), 5), false,
                   completed(shared("/out/a"), 5), std::optional<std::string>("x"), {kCompleted}},
        UpdateCase{"CompletedAgainKeepsTheOldSharedValues", completed(shared("/out/a"), 5),
                   completed(shared("/out/b"), 9), false, completed(shared("/out/a"), 9), std::nullopt, {}},
        UpdateCase{"CompletedAgainWithoutSharedValuesKeepsTheOld", completed(shared("/out/a"), 5),
                   completed(std::nullopt, 7), false, completed(shared("/out/a"), 7), std::nullopt, {}},
        UpdateCase{"InsertedCompletedReplacesTheSharedValues", completed(shared("/out/a"), 5),
                   completed(shared("/out/b"), 5), true, completed(shared("/out/b"), 5),
                   std::optional<std::string>("x"), {kCompleted}},
        UpdateCase{"MissingIdStoresNothing", std::nullopt, pending(), false, std::nullopt, std::nullopt, {}},
        UpdateCase{"MissingIdCompletedStoresNothing", std::nullopt, completed(shared("/out/a"), 1), false,
                   std::nullopt, std::nullopt, {}}),
    test_support::CaseName());

// ---------------------------------------------------------------- the tables

TEST(JobsTable, BusyAndQueuedQueriesReadTheTable) {
  state_jobs::Jobs jobs;
  EXPECT_FALSE(jobs.any_busy());
  jobs.insert("file_q", queued("file_q"));
  jobs.insert("file_d", completed(std::nullopt, 1, "file_d"));
  // One job still waiting and one already done: neither counts as busy.
  EXPECT_FALSE(jobs.any_busy());
  EXPECT_TRUE(jobs.is_queued("file_q"));
  EXPECT_FALSE(jobs.is_busy("file_q"));
  // An id the table does not hold answers false to both questions, so callers need no contains()
  // check first.
  EXPECT_FALSE(jobs.is_busy("file_none"));
  EXPECT_FALSE(jobs.is_queued("file_none"));

  jobs.insert("file_r", running(Indeterminate{}, "x", "file_r"));
  EXPECT_TRUE(jobs.any_busy());
  EXPECT_TRUE(jobs.is_busy("file_r"));
  EXPECT_TRUE(jobs.contains("file_r"));
  EXPECT_FALSE(jobs.contains("file_none"));
  EXPECT_EQ(jobs.get_raw().size(), 3U);

  // Where each job stands, without a copy of it.
  using Phase = state_jobs::Jobs::Phase;
  jobs.insert("file_p", pending("file_p"));
  jobs.insert("file_e", failed("broken", "x", "file_e"));
  // Pending and running share one phase, as do completed and failed, so a caller that has to tell
  // success from failure needs the job itself. An unknown id has a phase of its own and is not an
  // error.
  const std::vector<std::pair<std::string, Phase>> phases{{"file_q", Phase::Queued},   {"file_p", Phase::Busy},
                                                          {"file_r", Phase::Busy},     {"file_d", Phase::Finished},
                                                          {"file_e", Phase::Finished}, {"file_none", Phase::None}};
  for (const auto& [id, phase] : phases) EXPECT_EQ(jobs.phase(id), phase) << id;
}

// The busy count against a scan of the table, through every way a job is
// stored, replaced and taken out.
TEST(JobsTable, TheBusyCountFollowsEveryStoreAndRemoval) {
  state_jobs::Jobs jobs;
  // Counts afresh from the raw table, with the same test for a single job that the class offers;
  // each true adds one.
  auto scanned = [&] {
    std::size_t busy = 0;
    for (const auto& [id, job] : jobs.get_raw()) busy += state_jobs::Jobs::busy(job);
    return busy;
  };
  // The steps run in order on one table, so each number depends on the steps before it: b pending
  // gives 1, a running gives 2, b completed gives 1, a removed gives 0. Storing the running job a
  // second time has to stay at 2, which a count that rose with every insert would miss, and the
  // second removal has to stay at 0. A step put in the middle changes the numbers after it.
  const std::vector<std::tuple<std::string, std::function<void()>, std::size_t>> steps{
      {"queued is not busy", [&] { jobs.insert("a", queued("a")); }, 0},
      {"pending", [&] { jobs.insert("b", pending("b")); }, 1},
      {"queued to running", [&] { jobs.update("a", running(10.0f, "x", "a")); }, 2},
      {"the same job stored again", [&] { jobs.insert("a", running(10.0f, "x", "a")); }, 2},
      {"progress", [&] { jobs.update("a", running(20.0f, "x", "a")); }, 2},
      {"completed", [&] { jobs.update("b", completed(std::nullopt, 1, "b")); }, 1},
      {"an update of no job stores nothing", [&] { jobs.update("c", pending("c")); }, 1},
      {"a busy job removed", [&] { (void)jobs.remove("a"); }, 0},
      {"removed twice", [&] { (void)jobs.remove("a"); }, 0},
      {"stored again after its removal", [&] { jobs.insert("a", pending("a")); }, 1},
      {"failed", [&] { jobs.update("a", failed("boom", "x", "a")); }, 0},
      {"a completed job replaced by a pending one", [&] { jobs.insert("b", pending("b")); }, 1},
      {"an idle job removed", [&] { (void)jobs.remove("a"); }, 1},
      {"the last busy one removed", [&] { (void)jobs.remove("b"); }, 0},
  };
  for (const auto& [name, step, busy] : steps) {
    SCOPED_TRACE(name);
    step();
    // Checked against the written number as well as the scan, so a wrong busy() for a single job
    // cannot make the counter and the scan agree on a wrong value.
    EXPECT_EQ(jobs.busy_count(), busy);
    EXPECT_EQ(jobs.busy_count(), scanned());
    EXPECT_EQ(jobs.any_busy(), busy > 0);
  }
}

// Readers that apply what changed since their marks to their own copies hold
// the table, however often they look: every look, now and then, once at the
// end (after more removals than the table remembers).
TEST(JobsTable, ReadersThatApplyTheChangesSinceTheirMarksHoldTheTable) {
  state_jobs::Jobs jobs;
  // A follower of the table: its own copy, the mark of its last look, and how many times it was
  // told to start over.
  struct Reader {
    // Looks after every this many steps; 0 means just the looks before and after the loops.
    int every;
    // Empty before the first look, which asks for the whole table.
    std::optional<std::uint64_t> mark;
    state_jobs::JobMap copy;
    int wholes = 0;
  };
  std::vector<Reader> readers{{1, std::nullopt, {}, 0}, {29, std::nullopt, {}, 0}, {0, std::nullopt, {}, 0}};
  // One look: fetch what changed since the mark, apply it, move the mark on, and compare with the
  // real table.
  auto look = [&](Reader& reader) {
    state_jobs::JobChanges changes = jobs.changes_since(reader.mark);
    // A whole answer lists what the table holds now and not what has left it, so the copy must be
    // emptied first or removed jobs would stay in it.
    if (changes.whole) {
      reader.copy.clear();
      ++reader.wholes;
    }
    for (auto& [id, job] : changes.jobs) {
      // An id without a job stands for a removal. Erasing an id that the copy never held does
      // nothing, so a job that came and went between two looks is harmless.
      if (job)
        reader.copy.insert_or_assign(id, std::move(*job));
      else
        reader.copy.erase(id);
    }
    // The mark has to come from the answer just applied; keeping the old one would ask for the
    // same changes again.
    reader.mark = changes.mark;
    // A failed ASSERT in a lambda leaves the lambda, not the test, so the loops go on after a
    // mismatch.
    ASSERT_EQ(reader.copy, jobs.get_raw());
  };
  // With no mark yet, this look is a whole one for each reader, and it is the 1 in the counts
  // checked at the end.
  for (Reader& reader : readers) look(reader);

  // A fixed seed, and the standard fixes what mt19937 produces, so a failure comes back with the
  // same steps on the next run.
  std::mt19937 random(37);
  constexpr int kSteps = 1000;
  for (int step = 1; step <= kSteps; ++step) {
    // Most ids come once and go, a few stay busy all along.
    const std::string id = "file_" + std::to_string(random() % 8 == 0 ? random() % 5 : random() % 200);
    // Many of these calls hit ids that are not in the table: an update then stores nothing and a
    // removal finds nothing. The readers have to agree with the table after those as well.
    switch (random() % 5) {
      case 0: jobs.insert(id, queued(id)); break;
      case 1: jobs.insert(id, pending(id)); break;
      case 2: jobs.update(id, running(static_cast<float>(step % 100), "x", id)); break;
      case 3: jobs.update(id, completed(std::nullopt, static_cast<std::uint64_t>(step), id)); break;
      default: (void)jobs.remove(id); break;
    }
    for (Reader& reader : readers)
      if (reader.every != 0 && step % reader.every == 0) look(reader);
  }
  // Files that come and go for ever: their removals are forgotten at last.
  for (int step = 1; step <= 1200; ++step) {
    // Each id is new, so a step leaves the table as it found it while the removals add up to 1200.
    const std::string id = "once_" + std::to_string(step);
    jobs.insert(id, pending(id));
    (void)jobs.remove(id);
    for (Reader& reader : readers)
      if (reader.every != 0 && step % reader.every == 0) look(reader);
  }
  for (Reader& reader : readers) look(reader);

  // The frequent readers never had to read the whole table again; the one
  // that waited did, once.
  EXPECT_EQ(readers[0].wholes, 1);
  EXPECT_EQ(readers[1].wholes, 1);
  // One whole read at the first look, and one at the last, when the mark was older than the
  // removals still remembered.
  EXPECT_EQ(readers[2].wholes, 2);
  // A look with nothing changed since brings nothing.
  const auto none = jobs.changes_since(readers[0].mark);
  EXPECT_FALSE(none.whole);
  EXPECT_THAT(none.jobs, IsEmpty());
}

// Setting again replaces the iteration and the presets together, so an entry does not pair the
// number of one run with the presets of another.
TEST(ExecutionPresetsTable, KeepsTheLastSetPerJob) {
  ExecutionPresets presets;
  presets.set("file_a", 1, nlohmann::json{{"quality", "high"}});
  presets.set("file_a", 2, nlohmann::json{{"quality", "medium"}});
  auto entry = presets.get("file_a");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->iteration, 2U);
  // The outer parentheses are needed: braces do not protect commas from the preprocessor, which
  // would split this into extra macro arguments.
  EXPECT_EQ(entry->presets, (nlohmann::json{{"quality", "medium"}}));
  presets.remove("file_a");
  presets.remove("file_a");  // absent is fine
  EXPECT_EQ(presets.get("file_a"), std::nullopt);
}

// Whatever the presets hold, they read back as they were set: numbers at
// their limits, text that is not UTF-8, values JSON cannot carry.
TEST(ExecutionPresetsTable, PresetsReadBackAsTheyWereSet) {
  // The largest uint64 does not fit a signed integer, and 5e-324 and 1.797e308 are the smallest
  // and largest positive doubles, so a trip through a narrower type would show. The string with
  // \xff is written in two pieces because a hex escape would otherwise take the b as one more
  // digit.
  const std::vector<nlohmann::json> table{
      nlohmann::json::object(),
      nlohmann::json{{"quality", {{"type", "custom"}, {"value", 0.1}}}, {"size", std::numeric_limits<std::uint64_t>::max()}},
      nlohmann::json{{"min", std::numeric_limits<std::int64_t>::min()}, {"tiny", 5e-324}, {"huge", 1.7976931348623157e308}},
      nlohmann::json{{"name", "caf\u00e9 \U0001F600"}, {"list", {1, "two", nullptr, false, {{"deep", {1.5}}}}}},
      nlohmann::json{{"bad", std::string("a\xff" "b")}},
      nlohmann::json{{"nan", std::numeric_limits<double>::quiet_NaN()}},
      nlohmann::json{{"neg_zero", -0.0}},
  };
  ExecutionPresets presets;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // By default dump() throws on text that is not UTF-8; the replace handler puts a substitute
    // character there, so the row with \xff can be printed too.
    SCOPED_TRACE(table[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Each row has an id and an iteration of its own, so a mix-up between entries would show as
    // well.
    presets.set("file_" + std::to_string(i), i, table[i]);
    auto entry = presets.get("file_" + std::to_string(i));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->iteration, i);
    // NaN is not equal to itself, so this row cannot go through the comparison below and is
    // checked by its kind.
    if (table[i].contains("nan")) {
      EXPECT_TRUE(std::isnan(entry->presets["nan"].get<double>()));
    } else {
      EXPECT_EQ(entry->presets, table[i]);
      // Equality alone is too weak: -0.0 equals 0.0 and the integer 1 equals 1.0 in JSON values,
      // while their printed forms differ. Comparing the text catches a lost sign or a changed
      // number type.
      EXPECT_EQ(entry->presets.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                table[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
}

// Both times are offsets from one common instant; an empty one means that the mark is not set at
// all. An empty result means there is no duration, which is not the same as 0.
struct DurationCase {
  std::string name;
  std::optional<std::chrono::nanoseconds> started;
  std::optional<std::chrono::nanoseconds> finished;
  std::optional<std::uint64_t> millis;
};

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, AreWholeMillisecondsFromStartToFinish) {
  const DurationCase& c = GetParam();
  // Read once and used for both marks, so their distance is exactly that of the case, however long
  // the test takes.
  const Clock::time_point base = Clock::now();
  state_jobs::JobDurations durations;
  if (c.started) {
    durations.mark_started("file_a", base + *c.started);
  }
  if (c.finished) {
    durations.mark_finished("file_a", base + *c.finished);
  }
  EXPECT_EQ(durations.duration_millis("file_a"), c.millis);
  // Marks of one job must not give another job a duration.
  EXPECT_EQ(durations.duration_millis("file_b"), std::nullopt);
}

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
// A finish before the start gives no duration, where an unsigned difference would wrap to a huge
// number; the same instant gives 0. Truncated lasts 1500 ms and 999,999 ns, one nanosecond short
// of 1501 ms, and still gives 1500. Two hours are 2 * 3600 * 1000 = 7,200,000 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, Durations,
    ::testing::Values(DurationCase{"NeverStarted", std::nullopt, nanoseconds(5), std::nullopt},
                      DurationCase{"NotFinished", nanoseconds(0), std::nullopt, std::nullopt},
                      DurationCase{"FinishBeforeStart", milliseconds(3), milliseconds(2), std::nullopt},
                      DurationCase{"SameInstant", nanoseconds(0), nanoseconds(0), 0},
                      DurationCase{"Truncated", nanoseconds(0), milliseconds(1500) + nanoseconds(999'999), 1500},
                      DurationCase{"Hours", nanoseconds(0), std::chrono::hours(2), 7'200'000}),
    test_support::CaseName());

TEST(DurationsTable, ClearEmptiesTheMapsAndTheTriggerTime) {
  state_jobs::JobDurations durations;
  // A fixed time point in place of now(), so the conversion to milliseconds has a known answer.
  const Clock::time_point at = Clock::time_point(milliseconds(1'700'000'000'123));
  durations.mark_started("file_a", at);
  durations.mark_finished("file_a", at);
  durations.mark_started("file_b", at);
  durations.mark_finished("file_b", at);
  durations.mark_triggered(at);
  EXPECT_EQ(state_jobs::unix_millis(*durations.trigger_time()), 1'700'000'000'123U);

  durations.clear("file_a");
  EXPECT_EQ(durations.duration_millis("file_a"), std::nullopt);
  // Clearing one id leaves the others: file_b keeps both marks, and as they are the same instant
  // its duration is 0.
  EXPECT_EQ(durations.duration_millis("file_b"), 0U);
  // Without an id this drops the marks of every job but not the trigger time, which needs its own
  // call below.
  durations.clear();
  EXPECT_EQ(durations.finished_at("file_b"), std::nullopt);
  EXPECT_TRUE(durations.trigger_time().has_value());
  durations.clear_trigger_time();
  EXPECT_EQ(durations.trigger_time(), std::nullopt);
  // A time before the epoch becomes 0, since the unsigned result cannot hold -5.
  EXPECT_EQ(state_jobs::unix_millis(Clock::time_point(milliseconds(-5))), 0U);
}

TEST(DurationsTable, ReadersFollowTheFinishTimesSetAndClearedSinceTheirMarks) {
  using ::testing::ElementsAre;
  using ::testing::IsEmpty;
  state_jobs::JobDurations durations;
  const Clock::time_point at = Clock::time_point(milliseconds(1'700'000'000'000));
  // Without a mark the answer is whole even when nothing was ever recorded.
  EXPECT_TRUE(durations.finish_changes_since(std::nullopt).whole);

  durations.mark_finished("file_a", at);
  // This mark lies after the first finish of file_a, so that one must not turn up in the next
  // answer.
  const auto first = durations.finish_changes_since(std::nullopt);
  durations.mark_finished("file_b", at);
  durations.mark_finished("file_a", at + milliseconds(1));
  durations.clear("file_b");
  // Clearing a job that has no finish time changes nothing and so adds no entry to the list below.
  durations.clear("never_finished");
  const auto next = durations.finish_changes_since(first.mark);
  EXPECT_FALSE(next.whole);
  // In order and not merged: file_b appears once for being set and once for being cleared. The
  // list names ids and no times, so a reader has to look up what holds now for each of them.
  EXPECT_THAT(next.ids, ElementsAre("file_b", "file_a", "file_b"));
  // Asking does not use changes up; the same mark gives the same answer until something changes,
  // so several readers can follow along independently.
  EXPECT_THAT(durations.finish_changes_since(next.mark).ids, IsEmpty());
  EXPECT_FALSE(durations.finish_changes_since(next.mark).whole);

  // Clearing them all, and more changes than are remembered, leave older
  // marks with everything to read again; a newer mark still gets only its own.
  durations.clear();
  EXPECT_TRUE(durations.finish_changes_since(next.mark).whole);
  const auto cleared = durations.finish_changes_since(next.mark);
  // More changes than are kept, all after the mark just taken, so a list starting at that mark
  // would have gaps and the answer has to be whole.
  for (int i = 0; i < 5000; ++i) durations.mark_finished("file_" + std::to_string(i), at);
  EXPECT_TRUE(durations.finish_changes_since(cleared.mark).whole);
  // Taken after the flood, so this mark is recent again and the next answer lists a single id.
  const auto late = durations.finish_changes_since(std::nullopt);
  durations.mark_finished("file_z", at);
  EXPECT_THAT(durations.finish_changes_since(late.mark).ids, ElementsAre("file_z"));
}

// ---------------------------------------------------------------- the notifier

TEST_F(EngineStateTest, NotifyReturnsAtOnceAndEventsArriveInTheOrderSent) {
  // Many more than a reader takes at once: every call returns before anything is read.
  std::vector<JobEvent> sent;
  for (int i = 0; i < 40; ++i) {
    // (i * 7) % 4 runs through 0, 3, 2, 1, so neighbours differ in kind as well as id and any swap
    // shows. No id here equals that of the marker, which would end the reading early.
    sent.push_back(JobEvent{"file_" + std::to_string(i), static_cast<JobEvent::Kind>((i * 7) % 4)});
    notifier::notify(state->notifications(), sent.back());
  }
  EXPECT_EQ(notified(), sent);
}

TEST(EngineState, TheReceivingEndIsHandedOutOnce) {
  test_support::TestApp app;
  // The database is not initialised here, and its path need not exist: handing out the receiving
  // end does not depend on it.
  State state(app, sql::Database("extensions", "/nonexistent/extensions.db", false, {}));
  EXPECT_TRUE(state.take_notifications().has_value());
  EXPECT_FALSE(state.take_notifications().has_value());
}

// ---------------------------------------------------------------- failing a job

TEST_F(EngineStateTest, FailJobStoresTheErrorReportAndItsStage) {
  state->jobs.insert("file_a", running(50.0f));
  // The marks give the failed job its duration: 1250 - 1000 = 250 ms.
  state->durations.mark_started("file_a", Clock::time_point(milliseconds(1000)));
  state->durations.mark_finished("file_a", Clock::time_point(milliseconds(1250)));
  // Given a context so that the comparisons below cover the full rendered text and not just the
  // innermost message.
  const Error error = Error::msg("disk gone").context("write-output");
  rt.run(updater::fail_job(state, "file_a", "/in/file_a.mp4", "x", std::nullopt, error));

  auto job = state->jobs.get("file_a");
  ASSERT_TRUE(job);
  const auto& e = std::get<Job::Error>(job->state);
  EXPECT_EQ(e.error, error.render());
  // No stage was passed in, so the stored job gets this stand-alone stage and not the encode stage
  // it was running in.
  EXPECT_EQ(e.stage, JobStage::error_without_stage());
  EXPECT_EQ(e.error_kind, std::nullopt);
  EXPECT_EQ(e.duration_millis, 250U);
  auto stored = traces();
  // Two traces in a fixed order: first the error itself, then the change of the job it leads to.
  // Only the change is notified, so there is one event.
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0].type, "JobError");
  EXPECT_EQ(std::get<InnerEvent::JobError>(stored[0].event.value).error_message, error.render());
  EXPECT_EQ(stored[0].extension_name, "x");
  EXPECT_EQ(stored[1].type, "JobUpdated");
  EXPECT_EQ(notified(), std::vector<JobEvent>{kFailed});
}

TEST_F(EngineStateTest, FailJobOfAGoneJobOnlyTracesTheError) {
  // A stage is passed this time, but with no entry for the job there is nowhere to store it.
  const JobStage stage{"encode", 1, 2, "x"};
  rt.run(updater::fail_job(state, "file_a", "/in/file_a.mp4", "x", stage, Error::msg("late")));
  EXPECT_EQ(state->jobs.get("file_a"), std::nullopt);
  auto stored = traces();
  // The error is traced before the table is consulted, while the update finds no entry and does
  // not create one. A late failure therefore cannot bring back a job that was removed.
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].type, "JobError");
  EXPECT_THAT(notified(), IsEmpty());
}

TEST_F(EngineStateTest, FailJobWithoutAnErrorDoesNothing) {
  state->jobs.insert("file_a", running(50.0f));
  rt.run(updater::fail_job(state, "file_a", "/in/file_a.mp4", "x", std::nullopt, std::nullopt));
  // The job is still running with the same progress: the missing error ends the call before the
  // table, the traces or the events are touched.
  EXPECT_EQ(state->jobs.get("file_a"), running(50.0f));
  EXPECT_THAT(traces(), IsEmpty());
  EXPECT_THAT(notified(), IsEmpty());
}

TEST_F(EngineStateTest, AKnownPreflightErrorCreatesTheJobTracesAndReports) {
  rt.run(fail_job_with_known_error(state, "output-directory-unavailable path=/nope", "file_a", "/in/file_a.mp4",
                                   JobErrorKind::OutputDirectoryUnavailable));

  // Nothing was stored for file_a beforehand. Unlike fail_job, this path creates the entry,
  // because the job fails before it has had a chance to enter the table.
  auto job = state->jobs.get("file_a");
  ASSERT_TRUE(job);
  const auto& e = std::get<Job::Error>(job->state);
  EXPECT_EQ(e.error, "output-directory-unavailable path=/nope");
  EXPECT_EQ(e.error_kind, JobErrorKind::OutputDirectoryUnavailable);
  EXPECT_EQ(e.stage, JobStage::preflight());
  // Only its presence is checked: no start or finish was marked in this test, yet the stored error
  // still carries a duration.
  EXPECT_TRUE(e.duration_millis.has_value());
  EXPECT_THAT(e.relevant_stdout, IsEmpty());

  auto stored = traces();
  // Here the change comes first and the finish second, with success false and the same message.
  // Neither names an extension.
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0].type, "JobUpdated");
  EXPECT_EQ(stored[0].extension_name, std::nullopt);
  EXPECT_EQ(stored[1].type, "JobFinished");
  EXPECT_EQ(stored[1].extension_name, std::nullopt);
  EXPECT_EQ(std::get<InnerEvent::JobFinished>(stored[1].event.value),
            (InnerEvent::JobFinished{false, "output-directory-unavailable path=/nope"}));
  EXPECT_EQ(notified(), std::vector<JobEvent>{kFailed});

  auto reported = app.recorder->wait_for(1);
  ASSERT_EQ(reported.size(), 1U);
  // get_if gives null for another kind of event, so the assertion below has to come before the
  // fields are read.
  const auto* nf = reported[0].get_if<analytics::events::NonFatalError>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->message, "media-file-known-job-error");
  // The report names the kind in snake case, the job and its input; the error text is not part of
  // the payload.
  EXPECT_EQ(nf->payload, (nlohmann::json{{"job_id", "file_a"},
                                         {"error_kind", "output_directory_unavailable"},
                                         {"input_file_path", "/in/file_a.mp4"}}));
}


// ---------------------------------------------------------------- cancellation

runtime::Task<std::optional<service::osexec::process::Exit>> exit_of(
    std::shared_ptr<service::osexec::process::Process> process) {
  // Reads past other events until the exit turns up, and gives nothing if the events end without
  // one. The process is taken as a shared pointer by value, so the coroutine keeps it alive across
  // its suspensions.
  while (true) {
    std::optional<service::osexec::process::ProcessEvent> event = co_await process->events.recv();
    if (!event) co_return std::nullopt;
    if (auto* exit = std::get_if<service::osexec::process::Exit>(&*event)) co_return *exit;
  }
}

// One cancellation: whether the table knows the job, what the caller asks for, and whether the
// output survives.
struct CancelCase {
  const char* name;
  bool in_table;     // a completed job with two outputs, one of them at the input path
  bool keep_outputs;
  bool outputs_left;  // the output that is not the input is still there afterwards
};

class Cancel : public EngineStateTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancel, KillsTracesAndRemovesOnlyWhatTheJobOwns) {
  const CancelCase& c = GetParam();
  const std::string input = (dir.path() / "clip.mp4").string();
  const std::string output = (dir.path() / "clip small.mp4").string();
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // anything is cancelled.
  std::ofstream(input) << "in";
  std::ofstream(output) << "out";
  if (c.in_table) {
    // The input is listed among the outputs on purpose: deleting every listed path would destroy
    // the user's source file.
    JobSharedValues values{input, std::vector<OutputFileInfo>{{output, 3}, {input, 2}}};
    state->jobs.insert("file_a", Job{Job::Completed{"file_a", input, JobStage::completed("x"), values, 5}});
  }
  // Set in each case, whether or not the table holds the job, so the check further down can tell
  // the two apart.
  state->predicted_outputs.set("file_a", {output});
  // Sleeps far longer than the test runs, so it ends in time only if the cancellation kills it.
  auto spawned = service::osexec::process::spawn("sleep", {"1000"});
  ASSERT_TRUE(spawned) << spawned.error().render();
  // Shared with the state: cancelling takes the process out of its table, and the test still needs
  // it afterwards to read the exit.
  auto process = std::make_shared<service::osexec::process::Process>(std::move(*spawned));
  state->processes.insert("file_a", process);

  auto reason = debug_traces::CancelJobReason::make("cancel_busy_job");
  auto cancelled = rt.run(state_jobs::cancel_job(reason, state, "file_a", input, c.keep_outputs));
  ASSERT_TRUE(cancelled) << cancelled.error().render();

  auto exit = rt.run(exit_of(process));
  ASSERT_TRUE(exit);
  // Tells a kill from a process that ended by itself.
  EXPECT_TRUE(exit->killed);
  EXPECT_FALSE(state->processes.remove("file_a"));
  EXPECT_FALSE(state->jobs.contains("file_a"));
  // The prediction is dropped along with a job that is in the table and left alone when the table
  // does not know the job.
  EXPECT_EQ(state->predicted_outputs.get("file_a").has_value(), !c.in_table);
  EXPECT_EQ(fs::exists(output), c.outputs_left);
  EXPECT_TRUE(fs::exists(input));
  auto stored = traces();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].type, "JobCancelled");
  EXPECT_EQ(stored[0].extension_name, std::nullopt);
  EXPECT_EQ(std::get<InnerEvent::JobCancelled>(stored[0].event.value).reason, reason);
  // A cancellation leaves a trace but sends no job event, so listeners to the notifier do not hear
  // of it from here.
  EXPECT_THAT(notified(), IsEmpty());
}

// In the first case keep_outputs is false and the output still stays: with no entry in the table
// there is no list of outputs to delete, and the predicted one is not used for it. The second
// deletes the output and spares the input, the third deletes neither.
INSTANTIATE_TEST_SUITE_P(Cases, Cancel,
                         ::testing::Values(CancelCase{"NotInTheTableTouchesNoOutputTable", false, false, true},
                                           CancelCase{"BusyCancelDeletesOutputsButNeverTheInput", true, false, false},
                                           CancelCase{"RemovingAnIdleJobKeepsItsOutputs", true, true, true}),
                         test_support::CaseName());

// Keeps what the app would deliver as pairs of event name and payload text, in the order emitted.
class RecordingApp final : public test_support::TestApp {
 public:
  std::vector<std::pair<std::string, std::string>> emitted;

 protected:
  // The views are copied into strings because they may not outlive the call. The first argument is
  // ignored, so a test cannot see whom an event was meant for.
  void deliver(std::optional<std::string_view>, std::string_view event, const shell::JsonText& payload) override {
    emitted.emplace_back(std::string(event), payload.str());
  }
};

TEST(RetainedInstances, EveryRemovalEmitsTheIdsLeft) {
  RecordingApp app;
  repl::RetainedInstances instances;
  // The instance itself is null, as this test looks only at the ids that are announced.
  instances.insert("file_a", {nullptr, "x", "/in/a.mp4"});
  instances.insert("file_b", {nullptr, "x", "/in/b.mp4"});
  repl::remove_job_instance(app, instances, "file_a");
  // The second removal finds nothing and still emits, with the same list as before.
  repl::remove_job_instance(app, instances, "file_a");
  repl::remove_job_instance(app, instances, "file_b");
  using Emitted = std::pair<std::string, std::string>;
  // Each payload is the full list of ids left, not the one removed, so a listener can replace its
  // list and needs no history. After the last removal the list is sent empty, not left out.
  EXPECT_THAT(app.emitted, ElementsAre(Emitted{"ext-repl-extension-job-ids", R"({"items":["file_b"]})"},
                                       Emitted{"ext-repl-extension-job-ids", R"({"items":["file_b"]})"},
                                       Emitted{"ext-repl-extension-job-ids", R"({"items":[]})"}));
}

}  // namespace
}  // namespace quenlo::features::ext::engine
