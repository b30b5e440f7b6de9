// Each output line of a stage through a real extension instance: its traces,
// the job update its answer makes, and the single stop request after an error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>

#include "features/analytics/analytics_support.hpp"
#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/engine/notifier.hpp"
#include "features/ext/engine/observer.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/jsbridge/extension.hpp"
#include "features/ext/sql/database.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/osexec/process.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::ext::engine::observer {
namespace {

namespace fs = std::filesystem;
namespace models = jsbridge::models;
using debug_traces::DebugTrace;
using debug_traces::InnerEvent;
using service::osexec::process::KillRequest;
using service::sql::encryption_key::DatabaseEncryptionKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each line names its answer: "throw" throws, anything else is the answer's JSON.
constexpr const char* kModule = R"js(
export default {
  extensionMetadata: () => ({ name: "obs", version: 1, description: "answers by line", supportedMediaType: "video" }),
  onNewLine(c) {
    if (c.output.line === "throw") throw new Error("no answer for this line");
    return JSON.parse(c.output.line);
  },
};
)js";

// The same id keys the stored job, the line context and the extension's parameters, and
// `trace_types` checks it in each trace row, so a trace written for another job fails the test
// that reads it.
constexpr const char* kJobId = "file_a";
constexpr const char* kInput = "/in/file_a.mp4";
// Never sent by the engine: marks the end of what was notified before it.
const JobEvent kMarker{"marker", JobEvent::Kind::Changed};

// The application under test, with its analytics client replaced by one that records. `recorder`
// has a default member initialiser, so it is already set when the constructor body hands it to
// `manage`.
class TestApp final : public test_support::TestApp {
 public:
  TestApp() {
    manage<analytics::client::Client>(recorder);
    analytics::tracker::install_report_sink(*this);
  }
  std::shared_ptr<analytics::test::RecordingClient> recorder = std::make_shared<analytics::test::RecordingClient>();
};

// `std::to_string` writes six decimals, so 5 becomes `{"type":"progress","percentage":5.000000}`.
// The text is the line and, because the module parses the line, also the answer; tests that
// compare lines must build them with this function.
std::string progress_line(double percentage) {
  return R"({"type":"progress","percentage":)" + std::to_string(percentage) + "}";
}
// The text goes into the JSON unescaped, so it must hold no quote or backslash, or the module's
// parse would throw and the case would test another path.
std::string error_line(const std::string& text) { return R"({"type":"error","error":")" + text + "\"}"; }

// Counts until the channel closes, which happens only when its last sender is gone. A caller that
// still holds the process, and with it a sender, would wait here for ever.
runtime::Task<int> count_kills(runtime::Receiver<KillRequest> requests) {
  int count = 0;
  while (true) {
    auto request = co_await requests.recv();
    if (!request) break;
    ++count;
  }
  co_return count;
}

// The iteration's side of a stage, as far as the observer needs it: append,
// then observe, the lines of one read at a time.
runtime::Task<void> run_stage(std::shared_ptr<State> state, const LineContext* context, StageRun* run,
                              service::osexec::process::Process* process) {
  // `context`, `run` and `process` are plain pointers, so the caller must keep all three alive
  // until this task has ended. The loop ends when `recv_batch` gives nothing more.
  while (true) {
    auto batch = co_await process->events.recv_batch();
    if (!batch) break;
    auto* read = std::get_if<service::osexec::process::Lines>(&*batch);
    // Only batches of lines matter here; any other event of the process is passed over without
    // ending the loop.
    if (read == nullptr) continue;
    std::vector<models::ProcessOutput> lines;
    // The lines of a batch are views into it, so each is copied twice: once into the run's record
    // of the stream and once into the list handed to the observer.
    for (std::string_view text : read->lines) {
      (read->from_stdout ? run->stdout_lines : run->stderr_lines).emplace_back(text);
      lines.push_back({read->from_stdout ? models::OutputStream::Stdout : models::OutputStream::Stderr,
                       std::string(text)});
    }
    // Awaited before the next batch is read, so lines are observed in the order they arrived and
    // the run already holds them when the observer looks.
    co_await observe_lines(state, *context, *run, std::move(lines));
  }
}

class StageObserverTest : public ::testing::Test {
 protected:
  // The directory must exist before the database opens its file in it, and the state needs an
  // initialised database. A failed assertion here ends the set-up, and GoogleTest then skips the
  // test body.
  void SetUp() override {
    fs::create_directories(dir.path() / "databases_sqlite");
    sql::Database db("extensions", dir / "databases_sqlite/extensions.db", false,
                     {DatabaseEncryptionKey(), storage, nullptr});
    auto opened = rt.run(db.initialise());
    ASSERT_TRUE(opened) << opened.error().render();
    state = std::make_shared<State>(app, db);
    // Taken before any line is observed, so `notified` can later read what the observer sent from
    // the first line on.
    receiver = state->take_notifications();
    state->jobs.insert(kJobId, Job{Job::Pending{kJobId, kInput}});

    context.job_id = kJobId;
    context.input_file_path = kInput;
    // No trace sender: the extension's method calls go unreported unless a test loads it again
    // with one.
    context.extension = load(std::nullopt);
    ASSERT_TRUE(context.extension);
    context.params.id = kJobId;
    context.params.filesParams = {kInput, "mp4", 1234, "/out", "file_a-small.mp4"};
    context.params.presetsGlobal = nlohmann::json::object();
    context.params.presetsOverride = nullptr;

    // `running` builds an equal stage value. The two must stay the same, since the stored job is
    // compared as a whole after a progress answer.
    run.stage = JobStage{"encode", 0, 1, "obs"};
    run.js_stage = {"encode", "tool"};
    run.execution_info = debug_traces::ExecutionInfo::make("tool", "/usr/bin/tool", {"-i", kInput});
  }

  // Returns null after a recorded failure, because an expectation does not stop the test. Callers
  // that go on to use the extension have to check it themselves, as `SetUp` does.
  std::shared_ptr<jsbridge::JsExtension> load(std::optional<jsbridge::TraceSender> traces) {
    jsbridge::JsExtensionParams p;
    p.environment.osVersion = "12";
    p.platform_tools = {"quenloPlatform", "console", "sleep", "export default {};"};
    p.limits = {33554432, 262144, 1048576};
    p.user_settings = {true, false, true};
    p.name = "obs";
    p.code = kModule;
    p.trace_sender = std::move(traces);
    auto loaded = rt.run(jsbridge::JsExtension::create(std::move(p)));
    EXPECT_TRUE(loaded) << loaded.error().render();
    return loaded ? *loaded : nullptr;
  }

  // A real process whose stop requests land in `kills` instead of its wait
  // task, so that they can be counted; its own control handle is kept so that
  // the rerouting does not kill it.
  service::osexec::process::Process spawn(const std::vector<std::string>& lines) {
    // `printf` repeats its format for each remaining argument, so every string comes out as one
    // line. With an empty list it prints a single blank line, which the tests that call `observe`
    // directly leave unread.
    std::vector<std::string> args{"%s\n"};
    args.insert(args.end(), lines.begin(), lines.end());
    auto process = service::osexec::process::spawn("printf", args);
    EXPECT_TRUE(process) << process.error().render();
    // There is room for several requests, so a repeated stop request would be queued and counted
    // rather than having to wait for a reader.
    auto [tx, rx] = runtime::channel<KillRequest>(8);
    // The real handle has to be saved before the next line overwrites it; the copies live as long
    // as the fixture.
    own_controls.push_back(process->control);
    // The local `tx` ends with this function, which leaves the handle inside the returned process
    // to keep the channel open. Destroying that process is what lets `kill_requests` finish.
    process->control = tx;
    kills.emplace(std::move(rx));
    return std::move(*process);
  }

  // Runs one line to its end before returning, so a test can look at the job, the run and the
  // notifications right after the call.
  void observe(models::OutputStream stream, std::string line) {
    rt.run(observe_line(state, context, run, models::ProcessOutput{stream, std::move(line)}));
  }

  // Call once every handle of the process is gone.
  int kill_requests() { return rt.run(count_kills(std::move(*kills))); }

  // As a reader after the job's end sees them: the queued traces first.
  std::vector<std::string> trace_types() {
    rt.run(debug_traces::flush_traces(state->database()));
    // Ordering by `rowid` gives the traces in the order they were stored, which the tests compare
    // element by element.
    auto rows = rt.run(rt.run(state->database().pool()).value().fetch_all("SELECT * FROM debug_traces ORDER BY rowid"));
    EXPECT_TRUE(rows) << rows.error().render();
    std::vector<std::string> out;
    for (const auto& row : *rows) {
      auto trace = DebugTrace::from_row(row).value();
      EXPECT_EQ(trace.job_id, kJobId);
      EXPECT_EQ(trace.extension_name, "obs");
      out.emplace_back(InnerEvent::deserialize_json(trace.event).value().type_name());
    }
    return out;
  }

  // The marker goes into the same queue as the real events, so everything before it was sent
  // earlier. Without it, `recv` on an empty queue would wait for ever instead of showing that
  // nothing was sent.
  std::vector<JobEvent> notified() {
    notifier::notify(state->notifications(), kMarker);
    std::vector<JobEvent> out;
    while (true) {
      auto event = rt.run(receiver->recv());
      if (!event || *event == kMarker) return out;
      out.push_back(*event);
    }
  }

  // Members are destroyed in reverse order, so the runtime declared first outlives the state, the
  // database and the channels declared after it.
  sql_test::TestRuntime rt{1};
  sql_test::TempDir dir;
  std::shared_ptr<service::secure_storage::SecureStorage> storage =
      std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>());
  TestApp app;
  std::shared_ptr<State> state;
  std::optional<runtime::UnboundedReceiver<JobEvent>> receiver;
  LineContext context;
  StageRun run;
  std::optional<runtime::Receiver<KillRequest>> kills;
  std::vector<runtime::Sender<KillRequest>> own_controls;
};

// ---------------------------------------------------------------- one line

struct LineCase {
  std::string name;
  models::OutputStream stream;
  std::string line;
  Job stored;                              // the job afterwards
  std::optional<std::string> stage_error;  // and the stage's error
  std::vector<std::string> traces;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the structure.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class OneLine : public StageObserverTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(OneLine, IsTracedAnsweredAndApplied) {
  const LineCase& c = GetParam();
  // The process is here for its control handle; the line under test is passed in by `observe` and
  // not read from its output.
  auto process = spawn({});
  run.process = &process;
  observe(c.stream, c.line);

  EXPECT_EQ(state->jobs.get(kJobId), c.stored);
  EXPECT_EQ(run.error, c.stage_error);
  EXPECT_THAT(trace_types(), ElementsAreArray(c.traces));
  // The expected notification count follows from the expected job: one when it differs from the
  // pending job of `SetUp`, none when it is the same.
  const bool updated = c.stored != Job{Job::Pending{kJobId, kInput}};
  EXPECT_EQ(notified().size(), updated ? 1U : 0U);
  { auto gone = std::move(process); }
  // The block above moves the process into a local that dies at once, closing the request channel.
  // Exactly one request is due when the stage got an error, and none otherwise.
  EXPECT_EQ(kill_requests(), c.stage_error ? 1 : 0);
}

// The progress is kept as it was answered, without clamping: the table expects 150 and -5 to reach
// the job unchanged.
Job running(JobProgress progress) { return Job{Job::Running{kJobId, kInput, progress, JobStage{"encode", 0, 1, "obs"}}}; }
const Job kPending{Job::Pending{kJobId, kInput}};
const std::vector<std::string> kStdoutHandled{"ExtensionStageProcessStdoutLine",
                                              "ExtensionStageProcessStdoutLineHandlingResult"};
const std::vector<std::string> kStderrHandled{"ExtensionStageProcessStderrLine",
                                              "ExtensionStageProcessStderrLineHandlingResult"};
// Takes a copy and appends to it, so the shared lists stay as they are. The update comes last
// because the job changes after the answer has been traced.
std::vector<std::string> then_updated(std::vector<std::string> traces) {
  traces.emplace_back("JobUpdated");
  return traces;
}

// A thrown error and an answer without its percentage both fail the stage with a text naming the
// extension, while an error answer passes its own text on. In all three cases the job itself stays
// pending; only the stage's error is set.
INSTANTIATE_TEST_SUITE_P(
    Answers, OneLine,
    ::testing::Values(
        LineCase{"progress_above_100_is_kept", models::OutputStream::Stdout, progress_line(150), running(150.0f),
                 std::nullopt, then_updated(kStdoutHandled)},
        LineCase{"negative_progress_is_kept", models::OutputStream::Stderr, progress_line(-5), running(-5.0f),
                 std::nullopt, then_updated(kStderrHandled)},
        LineCase{"progress_indeterminate", models::OutputStream::Stderr, R"({"type":"progressIndeterminate"})",
                 running(Indeterminate{}), std::nullopt, then_updated(kStderrHandled)},
        LineCase{"skip_changes_nothing", models::OutputStream::Stdout, R"({"type":"skip"})", kPending, std::nullopt,
                 kStdoutHandled},
        LineCase{"error_answer_fails_the_stage", models::OutputStream::Stderr, error_line("bad input"), kPending,
                 "bad input", kStderrHandled},
        LineCase{"throwing_on_stdout_names_the_extension", models::OutputStream::Stdout, "throw", kPending,
                 "ext-engine-stderr obs", kStdoutHandled},
        LineCase{"invalid_answer_names_the_extension", models::OutputStream::Stderr, R"({"type":"progress"})",
                 kPending, "ext-engine-stderr obs", kStderrHandled}),
    test_support::CaseName());

// ---------------------------------------------------------------- after an error

TEST_F(StageObserverTest, AfterAnErrorLinesAreOnlyTracedAndTheProcessIsStoppedOnce) {
  // The first line already fails the stage, so the other three stand for what a process may still
  // print before it stops: a progress, a second error and a line the module would throw on.
  auto process = spawn({error_line("first"), progress_line(5), error_line("second"), "throw"});
  run.process = &process;
  rt.run(run_stage(state, &context, &run, &process));

  EXPECT_EQ(run.error, "first");
  // `run_stage` appends each line before it is observed, so all four are kept although only the
  // first was answered.
  EXPECT_EQ(run.stdout_lines.size(), 4U);
  // Two traces for the answered line and one for each of the three after it, five in all. A
  // missing handling result shows that the extension was not asked.
  EXPECT_THAT(trace_types(), ElementsAre("ExtensionStageProcessStdoutLine",
                                         "ExtensionStageProcessStdoutLineHandlingResult",
                                         "ExtensionStageProcessStdoutLine", "ExtensionStageProcessStdoutLine",
                                         "ExtensionStageProcessStdoutLine"));
  EXPECT_EQ(state->jobs.get(kJobId), kPending);
  { auto gone = std::move(process); }
  EXPECT_EQ(kill_requests(), 1);
}

// Lines handed over together: each call is traced in its line's place, and
// the extension sees nothing after the first error.
TEST_F(StageObserverTest, LinesHandedOverTogetherStopAtTheFirstError) {
  // The sender is moved into the extension, so dropping the extension later is what closes this
  // channel.
  auto [tx, rx] = runtime::channel<std::vector<InnerEvent>>(16);
  context.extension = load(std::move(tx));
  auto process = spawn({});
  run.process = &process;
  std::vector<models::ProcessOutput> lines;
  // `std::string` is spelled out for the last element because all elements of the braced list must
  // have one type.
  for (const std::string& line : {progress_line(5), error_line("first"), progress_line(7), std::string("throw")})
    lines.push_back({models::OutputStream::Stdout, line});
  rt.run(observe_lines(state, context, run, std::move(lines)));

  EXPECT_EQ(run.error, "first");
  // The progress line before the error was applied and is not taken back; the later progress of 7
  // is not applied.
  EXPECT_EQ(state->jobs.get(kJobId), running(5.0f));
  // Seven traces: three for the progress line with its job update, two for the error line, and one
  // for each of the two lines left unanswered.
  EXPECT_THAT(trace_types(), ElementsAre("ExtensionStageProcessStdoutLine",
                                         "ExtensionStageProcessStdoutLineHandlingResult", "JobUpdated",
                                         "ExtensionStageProcessStdoutLine",
                                         "ExtensionStageProcessStdoutLineHandlingResult",
                                         "ExtensionStageProcessStdoutLine", "ExtensionStageProcessStdoutLine"));
  // The extension holds the sender, so it has to go before the loop below; otherwise the last
  // `recv` would wait for ever.
  context.extension.reset();
  std::vector<std::string> invoked;
  while (true) {
    auto sent = rt.run(rx.recv());
    if (!sent) break;
    for (const InnerEvent& event : *sent) {
      const auto* call = std::get_if<InnerEvent::ExtensionJsMethodInvoked>(&event.value);
      ASSERT_NE(call, nullptr);
      // The first argument of the call is the object the module receives as `c`, so this picks the
      // same line text that the module answered.
      invoked.push_back(call->method + " " + call->args.at(0).at("output").at("line").get<std::string>());
    }
  }
  EXPECT_THAT(invoked, ElementsAre("onNewLine " + progress_line(5), "onNewLine " + error_line("first")));
  { auto gone = std::move(process); }
  EXPECT_EQ(kill_requests(), 1);
}

TEST_F(StageObserverTest, AnErrorFromOneStreamHoldsBackTheOther) {
  auto process = spawn({});
  run.process = &process;
  observe(models::OutputStream::Stdout, "throw");
  // The other stream's line comes after the stage has failed, so it gets its line trace but no
  // handling result, and the job sends no notification.
  observe(models::OutputStream::Stderr, progress_line(40));

  EXPECT_EQ(run.error, "ext-engine-stderr obs");
  EXPECT_THAT(trace_types(), ElementsAre("ExtensionStageProcessStdoutLine",
                                         "ExtensionStageProcessStdoutLineHandlingResult",
                                         "ExtensionStageProcessStderrLine"));
  EXPECT_THAT(notified(), IsEmpty());
  { auto gone = std::move(process); }
  EXPECT_EQ(kill_requests(), 1);
}

// ---------------------------------------------------------------- traces off the line path

// With every connection of the database taken, no trace can be stored: the
// lines are handled all the same, and their traces arrive once it is free.
TEST_F(StageObserverTest, LinesDoNotWaitForTheirTraces) {
  service::sql::Pool pool = rt.run(state->database().pool()).value();
  // The count must match the pool exactly: with fewer holders a connection would stay free for the
  // traces, and with more `held.wait()` would never return.
  constexpr int kConnections = 10;  // the database's pool
  std::latch held(kConnections);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<std::future<quenlo::Result<void>>> holders;
  for (int i = 0; i < kConnections; ++i) {
    // Each holder first reports that it has its connection, then blocks on the gate. The latch is
    // captured by reference and so must outlive the holders, which are all waited for further
    // down.
    auto hold = [&held, opened](service::sql::Connection&) {
      held.count_down();
      opened.wait();
    };
    holders.push_back(rt.start(pool.with_connection(hold)));
  }
  // Past this point all ten connections are taken. Without the wait, a line could still find one
  // free and the test would show nothing.
  held.wait();

  auto process = spawn({});
  run.process = &process;
  // The gate opens only after both lines were handled, so a `observe_line` that waited for its
  // traces to be stored would hang here.
  observe(models::OutputStream::Stdout, R"({"type":"skip"})");
  observe(models::OutputStream::Stderr, progress_line(30));
  EXPECT_EQ(state->jobs.get(kJobId), running(30.0f));
  EXPECT_EQ(notified().size(), 1U);

  // Must come before the holders are waited for and before the traces are read, since both need
  // the connections to be released.
  gate.set_value();
  for (auto& h : holders) ASSERT_TRUE(h.get());
  EXPECT_THAT(trace_types(), ElementsAre("ExtensionStageProcessStdoutLine",
                                         "ExtensionStageProcessStdoutLineHandlingResult",
                                         "ExtensionStageProcessStderrLine",
                                         "ExtensionStageProcessStderrLineHandlingResult", "JobUpdated"));
  { auto gone = std::move(process); }
  EXPECT_EQ(kill_requests(), 0);
}

}  // namespace
}  // namespace quenlo::features::ext::engine::observer
