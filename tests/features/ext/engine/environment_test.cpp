// The job environment on real stores: variable resolution against the
// variables table, the notice a job raises for a missing value, what the
// instance is given, and the writer tasks that store a job's console lines
// and invocations.
#include "features/ext/engine/context.hpp"
#include "features/ext/engine/js/environment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "features/deps/provider.hpp"
#include "features/ext/engine/debug_traces/debug_trace.hpp"
#include "features/ext/engine/variables.hpp"
#include "features/ext/jsbridge/repl.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/storage/extension.hpp"
#include "features/ext/storage_js/storage.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/frontend_events/events.hpp"
#include "features/frontend_events/state.hpp"
#include "features/mf/handler.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "handler_stores.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/test_support.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::ext::engine::js {
namespace {

namespace dt = debug_traces;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The expected texts below spell this name out, as in "$variable:unresolved:video:key" and the
// "video" of the traces, so a new value here means changing them too.
const std::string kExtension = "video";
// The default code of extension(). Its metadata stays empty because these tests look at what
// surrounds the module, not at what the module returns.
const std::string kModule = "export default { extensionMetadata() { return {}; } };";

// A null default_value stands for a variable without a default, which is how the tests below make
// a value go missing. Other non-string defaults go in unchanged, so that resolution has to reject
// them.
variable_spec::External external(json default_value) { return {VariableFormat::String, std::move(default_value), "d"}; }
variable_spec::EmbeddedDependencyExecutable dependency(std::string name) { return {std::move(name), "d"}; }
// Without a value the entity still names its extension and variable but leaves variableValue
// empty. Such a row exists in the table and yet gives resolution nothing to use.
storage_variables::VariableEntity entity(std::string extension, std::string variable,
                                         std::optional<std::string> value) {
  storage_variables::VariableEntity e{std::move(extension), std::move(variable), std::nullopt};
  if (value) e.variableValue = storage_variables::entity_value::String{std::move(*value)};
  return e;
}

// Builds job environments the way a job does, through prepare_runtime and create_job_environment
// with the handler's context. It then reads back the three places where effects show: the returned
// instance or error, the pending notices and the debug_traces table.
class JobEnvironmentTest : public test::HandlerStores {
 protected:
  JobEnvironmentTest() : HandlerStores(2) {}

  void SetUp() override {
    open_stores(remote_config_manifest::test::document());
    // A failed ASSERT in open_stores() returns only from that function, not from SetUp. Without
    // this check the next statement would dereference extensions_db while it may still be empty.
    if (HasFatalFailure()) return;
    handler = mf::Handler::create(app, *extensions_db,
                                  {settings, nullptr, shared_manifest, dependencies, nullptr, nullptr});
  }

  // The key and the entity are passed separately because they need not agree; some cases below
  // store a row under a key that says nothing about its variable.
  void store_value(std::string key, const storage_variables::VariableEntity& e) {
    ASSERT_TRUE(block_on(variables->set(std::move(key), e)));
  }

  storage::Extension extension(VariableSpecs declarations, std::string code = kModule) {
    storage::Extension e;
    e.kind = storage::ExtensionKind::External;
    e.name = kExtension;
    e.codeJs = std::move(code);
    e.variables = std::move(declarations);
    return e;
  }

  // Runs both steps in a job's order. An error of prepare_runtime is passed on by CO_TRY, so
  // create_job_environment does not run after it. The parameters are taken by value because the
  // coroutine frame has to keep them alive across both awaits; references to a caller's
  // temporaries could dangle.
  static runtime::Task<Result<std::shared_ptr<jsbridge::JsExtension>>> build(
      std::optional<JobIdentity> job, std::shared_ptr<const Context> context, storage::Extension extension,
      std::optional<std::string> temporary_directory, bool allow_unresolved, std::uint64_t index) {
    CO_TRY(JsRuntimeSetup setup, co_await prepare_runtime(std::move(job), context, extension));
    co_return co_await create_job_environment(std::move(setup), std::move(temporary_directory), context, extension,
                                              allow_unresolved, index);
  }
  // The short form for tests that need neither a temporary directory nor an iteration index.
  // Without a job the setup carries no channels, so a test that expects stored traces has to pass
  // an identity.
  Result<std::shared_ptr<jsbridge::JsExtension>> create(const storage::Extension& e, bool allow_unresolved,
                                                        std::optional<JobIdentity> job = std::nullopt) {
    return block_on(build(std::move(job), handler->job_context(), e, std::nullopt, allow_unresolved, 0));
  }

  // Waits (up to ten seconds) until `n` batches were stored.
  bool wait_for_batches(std::size_t n) {
    // The count runs from the start of the test and is not reset between calls. After two stored
    // batches, wait_for_batches(2) returns at once and wait_for_batches(3) waits for one more.
    std::unique_lock lock(mutex);
    return stored.wait_for(lock, std::chrono::seconds(10), [&] { return stored_batches >= n; });
  }
  // Waits until `n` traces were stored: each commit is announced, and one
  // commit may hold several traces.
  bool wait_for_rows(std::size_t n) {
    // Reads the table first and then waits for one batch more than in the last round. With three
    // traces in a single commit, the first read may find 0 rows, batch 1 arrives, and the second
    // read finds 3. Batches stored before the call only cost an extra read. The ten seconds apply
    // to each wait, so the whole call can take longer.
    for (std::size_t seen = 0;; ++seen) {
      if (trace_rows().size() >= n) return true;
      if (!wait_for_batches(seen + 1)) return false;
    }
  }
  // Reads the table afresh on each call. Sorting by rowid gives the rows in the order they were
  // inserted, which the batch test relies on.
  std::vector<dt::DebugTrace> trace_rows() {
    auto rows = block_on(extensions_pool().fetch_all("SELECT * FROM debug_traces ORDER BY rowid"));
    EXPECT_TRUE(rows);
    std::vector<dt::DebugTrace> out;
    for (const auto& row : *rows) out.push_back(dt::DebugTrace::from_row(row).value());
    return out;
  }

};

// ---------------------------------------------------------------- resolution

struct Stored {
  // The row's key in the variables table. Resolution goes by the names inside the entity instead:
  // the rows under "x" and "video-key2" below count for video's variable "key".
  std::string key;
  std::optional<storage_variables::VariableEntity> entity;  // none: a row that is not an entity
};

// One table entry per test. An empty failure means that creation must succeed with exactly these
// variables; otherwise variables is not looked at and only the error counts.
struct ResolutionCase {
  const char* name;
  VariableSpecs declarations;
  std::vector<Stored> rows;
  bool allow_unresolved;
  json variables;        // the instance's variables when it loads
  std::string failure;   // else the error's text ends so
};

class VariableResolution : public JobEnvironmentTest, public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(VariableResolution, GivesTheInstanceOneTextPerDeclarationOrFails) {
  const ResolutionCase& c = GetParam();
  // A row without an entity goes straight into the table as foreign JSON, since variables->set()
  // takes only entities.
  for (const Stored& row : c.rows) {
    if (row.entity)
      store_value(row.key, *row.entity);
    else
      ASSERT_TRUE(block_on(variables->table().set(row.key, json{{"unrelated", 1}})));
  }
  auto made = create(extension(c.declarations), c.allow_unresolved);
  if (c.failure.empty()) {
    ASSERT_TRUE(made) << made.error().render();
    // The resolved values must show up both on the instance and in the base context it hands on,
    // so the two are compared with the same object.
    EXPECT_EQ(json((*made)->variables()), c.variables);
    EXPECT_EQ(json((*made)->base_context().variables.value()), c.variables);
  } else {
    ASSERT_FALSE(made);
    // Only the end is compared, since render() may put context lines before the cause. This also
    // lets a case give just the telling part, such as " value=[]".
    EXPECT_THAT(made.error().render(), EndsWith(c.failure));
  }
  // Only a job asks the user; these callers never queue a notice.
  EXPECT_TRUE(notices->pending().empty());
}

// The first folder is the directory_path that open_stores() configures. What comes before it
// depends on the machine, so the test compares only the end of the path.
const std::string kDependencyPath = "/dependencies_executable/ffmpeg/bin/ffmpeg";

// A single stored value wins over the default, and the default wins over the placeholder. Names
// match by exact case, so "Key" does not serve "key". Two rows for the same variable are an error,
// not a choice: "a" under "video-key" and "b" under "x" both name video's "key". The
// allow_unresolved flag excuses only a missing value; with it set, a boolean default or an unknown
// dependency still fails. The placeholder is built from both names: video and key give
// "$variable:unresolved:video:key".
INSTANTIATE_TEST_SUITE_P(
    Cases, VariableResolution,
    ::testing::Values(
        ResolutionCase{"NoDeclarationsGiveAnEmptyObject", {}, {}, false, json::object(), ""},
        ResolutionCase{"StoredValueBeatsTheDefault",
                       {{"key", external("xyz")}},
                       {{"video-key", entity(kExtension, "key", "abc")}},
                       false,
                       {{"key", "abc"}},
                       ""},
        ResolutionCase{"DefaultWithoutAStoredValue", {{"key", external("xyz")}}, {}, false, {{"key", "xyz"}}, ""},
        ResolutionCase{"EntityWithoutValueFallsBackToTheDefault",
                       {{"key", external("xyz")}},
                       {{"video-key", entity(kExtension, "key", std::nullopt)}},
                       false,
                       {{"key", "xyz"}},
                       ""},
        ResolutionCase{"AnotherExtensionsRowIsIgnored",
                       {{"key", external("xyz")}},
                       {{"other-key", entity("other", "key", "abc")}, {"video-Key", entity(kExtension, "Key", "abc")}},
                       false,
                       {{"key", "xyz"}},
                       ""},
        ResolutionCase{"UnreadableRowIsSkipped",
                       {{"key", external("xyz")}},
                       {{"video-key", std::nullopt}, {"video-key2", entity(kExtension, "key", "abc")}},
                       false,
                       {{"key", "abc"}},
                       ""},
        ResolutionCase{"TwoStoredValuesFail",
                       {{"key", external("xyz")}},
                       {{"video-key", entity(kExtension, "key", "a")}, {"x", entity(kExtension, "key", "b")}},
                       false,
                       {},
                       "variables-storage-multiple-values-for-variable video key"},
        ResolutionCase{"NumberDefaultIsNotSupported", {{"key", external(5)}}, {}, false, {},
                       "variables-storage-default-value-not-supported extension=video variable=key value=5"},
        ResolutionCase{"BooleanDefaultIsNotSupported", {{"key", external(true)}}, {}, true, {}, " value=true"},
        ResolutionCase{"ArrayDefaultIsNotSupported", {{"key", external(json::array())}}, {}, true, {}, " value=[]"},
        ResolutionCase{"ObjectDefaultIsNotSupported", {{"key", external(json::object())}}, {}, true, {}, " value={}"},
        ResolutionCase{"MissingValueAllowedGivesThePlaceholder",
                       {{"key", external(nullptr)}, {"other", external("o")}},
                       {},
                       true,
                       {{"key", "$variable:unresolved:video:key"}, {"other", "o"}},
                       ""},
        ResolutionCase{"UnknownDependencyFailsEvenWhenUnresolvedAreAllowed",
                       {{"tool", dependency("nope")}},
                       {},
                       true,
                       {},
                       "dependency-not-found extension=video dependency=nope"}),
    test_support::CaseName());

// Only the text of the path is checked; the test puts no executable there.
TEST_F(JobEnvironmentTest, AKnownDependencyGivesItsExecutablePath) {
  auto made = create(extension({{"tool", dependency("ffmpeg")}}), false);
  ASSERT_TRUE(made) << made.error().render();
  EXPECT_THAT((*made)->variables().at("tool").get<std::string>(), EndsWith(kDependencyPath));
}

// Two jobs miss the same variable. The notice is kept once and announced once, but the window is
// asked for attention twice, so a repeated failure is still noticeable while the first notice
// waits.
TEST_F(JobEnvironmentTest, AMissingValueInAJobQueuesOneNoticeAndAsksForAttentionEachTime) {
  const storage::Extension e = extension({{"key", external(nullptr)}});
  std::vector<std::string> changes;
  app.listen(std::string(frontend_events::kAckRequiredEventsChanged),
             [&changes](const shell::Event& ev) { changes.push_back(std::string(ev.name)); });
  // Declared outside the setup callback, which fills it, so that the results can be checked once
  // the app has stopped.
  std::vector<Result<std::shared_ptr<jsbridge::JsExtension>>> jobs;
  app.set_setup([&](shell::App& a) -> Result<void> {
    // The window has to exist before the jobs fail, because the attention requests are counted on
    // it.
    TRY(a.create_window({.label = "main"}));
    for (const char* id : {"j1", "j2"})
      jobs.push_back(block_on(build(JobIdentity{id, "/in/a.mp4"}, handler->job_context(), e, "/tmp/x", false, 0)));
    // The exit is posted from inside a posted task, so it queues up behind main-thread work that
    // was posted before the outer task ran, instead of cutting that work off.
    return runtime::post_to_main_thread([&a] { (void)runtime::post_to_main_thread([&a] { a.exit(0); }); });
  });
  auto code = app.run();
  ASSERT_TRUE(code) << code.error().render();
  // Lets events that are still on their way reach the listener before changes is counted.
  app.flush_listeners();

  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().render(), "variables-storage-no-value-for-variable extension=video variable=key");
    EXPECT_TRUE(frontend_events::is_missing_extension_variable_error(job.error()));
  }
  auto pending = notices->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.front().kind,
            frontend_events::AckRequiredEventKind(frontend_events::MissingExtensionVariable{"video", "key"}));
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(app.get_window("main")->state().attention_requests, 2u);
}

// Resolution stops at the first variable without a value, so "b" is neither reported nor queued.
// No job identity is passed here and a notice is still raised: what matters is that the value is
// missing while allow_unresolved is false.
TEST_F(JobEnvironmentTest, OnlyTheFirstMissingVariableRaisesANotice) {
  const storage::Extension e = extension({{"a", external(nullptr)}, {"b", external(nullptr)}});
  auto made = create(e, false);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().render(), EndsWith(" variable=a"));
  EXPECT_EQ(notices->pending().size(), 1u);
}

// Values are read from the table for each new instance, with nothing kept from the one before. The
// second call forbids unresolved variables, so it can succeed only with the stored "now".
TEST_F(JobEnvironmentTest, AValueStoredBetweenTwoInstancesCountsForTheSecond) {
  const storage::Extension e = extension({{"key", external(nullptr)}});
  auto before = create(e, true);
  ASSERT_TRUE(before) << before.error().render();
  EXPECT_EQ((*before)->variables().at("key"), "$variable:unresolved:video:key");
  store_value("video-key", entity(kExtension, "key", "now"));
  auto after = create(e, false);
  ASSERT_TRUE(after) << after.error().render();
  EXPECT_EQ((*after)->variables().at("key"), "now");
}

// ---------------------------------------------------------------- the instance

TEST_F(JobEnvironmentTest, TheInstanceGetsTheSystemFactsTheUsersFlagsAndTheCallersDirectory) {
  // The expected system facts tie this test to Linux on x86_64. The directory and the index 3 must
  // arrive unchanged, and the flags are those of a settings table into which the test has written
  // nothing.
  auto made = block_on(build(std::nullopt, handler->job_context(), extension({}), "/tmp/validation", true, 3));
  ASSERT_TRUE(made) << made.error().render();
  const auto& env = (*made)->environment();
  EXPECT_EQ(env.osName, "linux");
  EXPECT_EQ(env.osArch, "x86_64");
  EXPECT_THAT(env.osVersion, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(env.temporaryDirectory, "/tmp/validation");
  EXPECT_EQ(env.jobIterationIndex, 3u);
  EXPECT_EQ((*made)->user_settings(), (jsbridge::models::UserSettings{false, false, true}));
}

// The source ends inside its object literal, so it cannot be parsed. The extension's name stands
// on the first line of the error and the cause follows after the line break.
TEST_F(JobEnvironmentTest, ABrokenModuleFailsUnderItsExtensionsName) {
  auto made = create(extension({}, "export default {"), true);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().render(), StartsWith("cli-extensions-new video\n"));
}

// ---------------------------------------------------------------- runtime preparation and writer tasks

TEST_F(JobEnvironmentTest, WithoutAJobIdentityThereAreNoChannels) {
  auto setup = block_on(prepare_runtime(std::nullopt, handler->job_context(), extension({})));
  ASSERT_TRUE(setup) << setup.error().render();
  EXPECT_FALSE(setup->console_sender);
  EXPECT_FALSE(setup->trace_sender);
  // The same three numbers that open_stores() puts into config->js.settings, so the limits come
  // from the configuration.
  EXPECT_EQ(setup->limits, (corvane::js::runtime::RuntimeConfig{33554432, 262144, 1048576}));
  EXPECT_EQ(setup->platform_tools.console_bridge_global_symbol, "__console");

  // The setup is moved from here, so its fields have to be checked before this call.
  auto made = block_on(create_job_environment(std::move(*setup), std::nullopt, handler->job_context(), extension({}), false, 0));
  ASSERT_TRUE(made) << made.error().render();
  EXPECT_FALSE((*made)->trace_sender());
}

TEST_F(JobEnvironmentTest, AFailedReadNamesTheExtensionAndTheJob) {
  // With the manifest row gone, looking up the platform tools fails inside prepare_runtime. Its
  // error must say which extension, job and input file were affected.
  ASSERT_TRUE(block_on(manifest.table().remove(std::string(remote_config_manifest::storage::kManifestKey))));
  auto setup = block_on(prepare_runtime(JobIdentity{"j1", "/in/a.mp4"}, handler->job_context(), extension({})));
  ASSERT_FALSE(setup);
  EXPECT_THAT(setup.error().render(),
              StartsWith("get-platform-tools extension=video job_id=j1 input_file_path=/in/a.mp4\n"));
}

TEST_F(JobEnvironmentTest, ConsoleLinesOfADroppedInstanceAreStillStoredOneTraceEach) {
  // The job identity is what gives the instance its channels; without one the lines would not be
  // stored.
  auto made = create(extension({}), false, JobIdentity{"j1", "/in/a.mp4"});
  ASSERT_TRUE(made) << made.error().render();
  auto ran = block_on(jsbridge::repl::execute_code("__console.log('a'); __console.warn('b'); __console.error('c'); 1",
                                                   *made));
  ASSERT_TRUE(ran) << ran.error().render();
  // Drops the instance before anything is awaited, so the lines must reach the table without it.
  made->reset();

  // Waits for rows, not batches, because the three lines may be stored in one commit or in
  // several.
  ASSERT_TRUE(wait_for_rows(3));
  std::vector<std::string> lines;
  for (const dt::DebugTrace& t : trace_rows()) {
    EXPECT_EQ(t.job_id, "j1");
    EXPECT_EQ(t.input_file_path, "/in/a.mp4");
    EXPECT_EQ(t.extension_name, "video");
    auto event = dt::InnerEvent::deserialize_json(t.event);
    ASSERT_TRUE(event) << t.event;
    const auto* log = std::get_if<dt::InnerEvent::ExtensionConsoleLog>(&event->value);
    ASSERT_TRUE(log) << t.event;
    lines.push_back(log->entry.level + " " + log->entry.args.at(0));
  }
  // The order is left open on purpose: the test promises that no line is lost, not how the lines
  // follow one another.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("log a", "warn b", "error c"));
}

TEST_F(JobEnvironmentTest, OneListOfEventsIsStoredAsOneBatchInItsOrder) {
  auto setup = block_on(prepare_runtime(JobIdentity{"j1", "/in/a.mp4"}, handler->job_context(), extension({})));
  ASSERT_TRUE(setup) << setup.error().render();
  ASSERT_TRUE(setup->trace_sender);
  std::vector<dt::InnerEvent> events{dt::InnerEvent{dt::InnerEvent::JobEnqueued{}},
                                     dt::InnerEvent{dt::InnerEvent::JobError{"boom"}}};
  // The whole vector is one message, so both events are announced as one batch. Within it the
  // order is fixed: JobEnqueued must get the lower rowid.
  ASSERT_TRUE(block_on(setup->trace_sender->send(std::move(events))));
  // Both senders go before the wait, which shows that a list already sent is still stored after
  // its channel has lost these senders.
  setup->console_sender.reset();
  setup->trace_sender.reset();

  ASSERT_TRUE(wait_for_batches(1));
  const auto rows = trace_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0].event, ::testing::HasSubstr("JobEnqueued"));
  EXPECT_THAT(rows[1].event, ::testing::HasSubstr("JobError"));
}

}  // namespace
}  // namespace quenlo::features::ext::engine::js
