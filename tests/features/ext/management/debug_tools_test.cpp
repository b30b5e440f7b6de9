/*
 * Runs the debug trace and job history queries against a real SQLite database in a temporary
 * directory, and checks trace export, file replacement, query encoding and the traces window
 * beside them. Typed traces go in through the store's own upsert, while history rows and damaged
 * events are written as raw SQL. The fixture's helpers reduce an answer to its ids, or to the
 * failure text when the query fails, so one comparison covers both outcomes. The encoding and
 * window tests need no database and stand outside the fixture.
 */
#include "features/ext/management/debug_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"
#include "corvane/config/config.hpp"
#include "features/ext/commands/traces_export.hpp"
#include "features/ext/management/windows.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/running_shell.hpp"

namespace quenlo::features::ext::management::debug_tools {
namespace {

namespace fs = std::filesystem;
namespace dt = engine::debug_traces;
namespace sq = service::sql;
using service::sql::encryption_key::DatabaseEncryptionKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

dt::InnerEvent console(std::string level) {
  return dt::InnerEvent{dt::InnerEvent::ExtensionConsoleLog{dt::LogEntry{std::move(level), {"text"}}}};
}
dt::InnerEvent stage_started() { return dt::InnerEvent{dt::InnerEvent::ExtensionStageStarted{}}; }
dt::InnerEvent stage_finished() { return dt::InnerEvent{dt::InnerEvent::ExtensionStageFinished{}}; }
dt::InnerEvent job_finished() { return dt::InnerEvent{dt::InnerEvent::JobFinished{true, std::nullopt}}; }

// A trace of job "J" with a fixed id and second.
dt::DebugTrace at(std::string id, int second, dt::InnerEvent event, std::string job = "J") {
  // The id and timestamp that make() sets are overwritten, so that order and positions can be
  // foretold. The second is appended to a literal 0, so it must be a single digit.
  dt::DebugTrace t = dt::DebugTrace::make("/in/" + job + ".mp4", job, "ext", std::move(event)).value();
  t.id = std::move(id);
  t.timestamp = "2024-05-17 14:03:0" + std::to_string(second) + ".000";
  return t;
}

struct DebugToolsTest : ::testing::Test {
  sql_test::TestRuntime rt;
  sql_test::TempDir dir;
  std::shared_ptr<service::secure_storage::SecureStorage> storage =
      std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>());
  std::shared_ptr<sql::Database> db;

  void SetUp() override {
    // The directory has to exist before the database file is opened in it. A fatal failure in
    // SetUp keeps the test body from running, so tests can rely on db being initialised.
    fs::create_directories(dir.path() / "databases_sqlite");
    db = std::make_shared<sql::Database>("extensions", dir / "databases_sqlite/extensions.db", false,
                                         sql::Database::Dependencies{DatabaseEncryptionKey(), storage, nullptr});
    auto done = rt.run(db->initialise());
    ASSERT_TRUE(done) << done.error().render();
  }
  void store(std::vector<dt::DebugTrace> traces) {
    auto stored = rt.run(sql::debug_traces::upsert_traces(*db, std::move(traces)));
    // ASSERT in a helper leaves only the helper: the calling test is marked as failed but runs on.
    ASSERT_TRUE(stored) << stored.error().render();
  }
  void execute(const std::string& statement) {
    // Goes straight to the pool with raw SQL, which lets a test write rows that the typed store
    // has no value for, or drop a table.
    auto done = rt.run(rt.run(db->pool()).value().execute_batch(statement));
    ASSERT_TRUE(done) << done.error().render();
  }
  // The ids the traces query answers, or the failure text.
  std::vector<std::string> ids(std::optional<std::vector<std::string>> type,
                               std::optional<std::vector<std::string>> level,
                               std::optional<std::string> after_timestamp = std::nullopt,
                               std::optional<std::string> after_id = std::nullopt) {
    auto answer = rt.run(get_debug_traces("J", std::move(type), std::move(level), std::move(after_timestamp),
                                          std::move(after_id), db));
    // The failure text takes the place of the ids as the only element, so an unexpected error
    // shows up in the comparison and an expected one can be matched.
    if (!answer) return {answer.error().render()};
    std::vector<std::string> out;
    for (const auto& item : answer->items) out.push_back(item.id);
    return out;
  }
  // The number i becomes the minute of the start time, so a higher i is a later job and i must
  // stay below 60. The values are given by position and must follow the table's column order. The
  // extension name is pasted into the statement, so it can't contain a single quote.
  void history_row(int i, const std::string& extension) {
    char started[32];
    std::snprintf(started, sizeof started, "2024-05-17 14:%02d:00.000", i);
    execute("INSERT INTO jobs_history VALUES ('job_" + std::to_string(i) + "', '{}', NULL, '" + started + "', '" +
            started + "', 'success', NULL, '" + extension + "', 'video', '/in.mp4', 10, NULL, NULL);");
  }
  std::pair<std::vector<std::string>, std::int64_t> history(std::int64_t offset, std::int64_t limit,
                                                            std::optional<std::string> name = std::nullopt) {
    auto answer = rt.run(get_jobs_history(offset, limit, std::move(name), db));
    // A count of -1 tells a failed query from an empty history, whose count is 0.
    if (!answer) return {{answer.error().render()}, -1};
    std::vector<std::string> out;
    for (const auto& item : answer->items) out.push_back(item.id);
    return {out, answer->total_count};
  }
};

TEST_F(DebugToolsTest, TracesFollowTheFiltersAndThePosition) {
  // c, d and f share second 3 and are expected in id order, before e at second 4. x has the
  // earliest second but belongs to another job, so it must not turn up in any answer for J.
  store({at("a", 1, stage_started()), at("b", 2, console("warn")), at("c", 3, console("Warn")),
         at("d", 3, stage_finished()), at("e", 4, job_finished()), at("f", 3, console("error")),
         at("x", 1, console("warn"), "other")});
  const std::vector<std::string> all{"a", "b", "c", "d", "f", "e"};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> type, level;
    std::vector<std::string> want;
  };
  // Types are trimmed, matched as prefixes and without regard to case, and blank ones are dropped.
  // Levels match exactly, so warn finds b but not c, whose level is Warn. Type and level together
  // widen the answer: JobFinished brings e and error brings f, though neither trace meets both
  // conditions.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, all},
      {"blank types are none", std::vector<std::string>{"  ", ""}, std::vector<std::string>{}, all},
      {"stage prefix", std::vector<std::string>{"ExtensionStage"}, std::nullopt, {"a", "d"}},
      {"prefix in lower case", std::vector<std::string>{" extensionstage "}, std::nullopt, {"a", "d"}},
      {"level alone, exact case", std::nullopt, std::vector<std::string>{"warn"}, {"b"}},
      {"type and level together", std::vector<std::string>{"JobFinished"}, std::vector<std::string>{"error"},
       {"f", "e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.type, c.level), c.want) << c.name;

  // The position: an equal timestamp is skipped unless the id says where.
  EXPECT_THAT(ids(std::nullopt, std::nullopt, "2024-05-17 14:03:03.000"), ElementsAre("e"));
  // With the id the position lies inside second 3: c and what precedes it are passed over, d and f
  // at the same second still come.
  EXPECT_THAT(ids(std::nullopt, std::nullopt, "2024-05-17 14:03:03.000", "c"), ElementsAre("d", "f", "e"));
  // An id without a timestamp is no position and is ignored.
  EXPECT_THAT(ids(std::nullopt, std::nullopt, std::nullopt, "c"), ElementsAreArray(all));

  // A job without traces is a success with an empty list, not an error.
  auto none = rt.run(get_debug_traces("nobody", std::nullopt, std::nullopt, std::nullopt, std::nullopt, db));
  ASSERT_TRUE(none);
  EXPECT_EQ(codec::to_json_text(*none), R"({"items":[]})");

  // The answer's form: the stored row with its event as an object.
  auto one = rt.run(get_debug_traces("other", std::nullopt, std::nullopt, std::nullopt, std::nullopt, db));
  ASSERT_TRUE(one);
  EXPECT_EQ(codec::to_json_text(*one),
            R"({"items":[{"id":"x","timestamp":"2024-05-17 14:03:01.000","job_id":"other",)"
            R"("input_file_path":"/in/other.mp4","extension_name":"ext",)"
            R"("event":{"type":"ExtensionConsoleLog","entry":{"level":"warn","args":["text"]}}}]})");
}

TEST_F(DebugToolsTest, AnUnreadableEventFailsTheWholeAnswer) {
  store({at("a", 1, stage_started())});
  // The event is well-formed JSON with an unknown type, so the row can be stored and fails only
  // when it is converted. The readable trace a must not be answered alone, which would hide the
  // loss.
  execute("INSERT INTO debug_traces VALUES ('z', '2024-05-17 14:03:09.000', 'J', '/in', NULL, "
          "'{\"type\":\"NoSuchEvent\"}');");
  EXPECT_THAT(ids(std::nullopt, std::nullopt),
              ElementsAre(StartsWith("ext-debug-traces-dto-conversion-error\n\nCaused by:")));
}

TEST_F(DebugToolsTest, AnExportedJobFailsOnAnUnreadableEventAndIsEmptyWithoutTraces) {
  store({at("a", 1, stage_started())});
  auto none = rt.run(commands::export_traces_of_job(*db, "nobody"));
  ASSERT_TRUE(none);
  EXPECT_EQ(codec::to_json_text(commands::DebugTracesExportFile{*none}), R"({"debug_traces":[]})");
  EXPECT_EQ(codec::to_json_text(commands::DebugTracesExportFiles{}), R"({"files":{}})");

  execute("INSERT INTO debug_traces VALUES ('z', '2024-05-17 14:03:09.000', 'J', '/in', NULL, "
          "'{\"type\":\"NoSuchEvent\"}');");
  auto broken = rt.run(commands::export_traces_of_job(*db, "J"));
  ASSERT_FALSE(broken);
  // message() gives just the outermost context, which here names the job.
  EXPECT_EQ(broken.error().message(), "ext-export-debug-traces-dto-conversion job_id=J");
}

// A write that fails part-way (a full file system) leaves the replaced file
// as it was, and nothing else behind.
TEST_F(DebugToolsTest, AFailedReplaceLeavesTheOldFileIntact) {
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  // Mounting needs privileges the test run may lack, so it is skipped then. The return comes
  // before the guard below exists, so nothing is unmounted that was never mounted.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no right to mount a tmpfs";
  struct Unmount {
    fs::path at;
    // Runs on every way out, a failed ASSERT included, and before the fixture's temporary
    // directory is destroyed. MNT_DETACH detaches the mount even if a file in it is still open.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string path = (small / "traces.json").string();
  // The unnamed stream closes at the end of this statement, so "old" is written out before the
  // replace begins.
  std::ofstream(path) << "old";
  // 256 KiB is four times what the 64 KiB file system holds, so the write must run out of space
  // part-way.
  auto full = commands::replace_file_contents(path, std::string(256 * 1024, 'x'));
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().message(), HasSubstr("No space left on device"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  // One entry means that traces.json alone is left, with no partial file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1);

  ASSERT_TRUE(commands::replace_file_contents(path, "new"));
  // Opened anew, because the first stream has been read to its end.
  std::ifstream again(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new");
}

TEST_F(DebugToolsTest, HistoryNamesComeInByteOrder) {
  // beta is stored first and twice, yet is expected once and after Alpha: names are made distinct
  // and sorted, not listed as they were inserted.
  history_row(1, "beta");
  history_row(2, "Alpha");
  history_row(3, "beta");
  auto names = rt.run(get_jobs_history_extension_names(db));
  ASSERT_TRUE(names);
  EXPECT_THAT(names->items, ElementsAre("Alpha", "beta"));
}

TEST_F(DebugToolsTest, HistoryPagesLatestFirstWithTheirCount) {
  auto empty = rt.run(get_jobs_history(0, 10, std::nullopt, db));
  ASSERT_TRUE(empty);
  EXPECT_EQ(codec::to_json_text(*empty), R"({"items":[],"total_count":0})");

  // Every third row from 0 to 27 is gif, which makes 10 of the 30.
  for (int i = 0; i < 30; ++i) history_row(i, i % 3 == 0 ? "gif" : "video");
  std::vector<std::string> latest;
  for (int i = 29; i >= 20; --i) latest.push_back("job_" + std::to_string(i));
  EXPECT_EQ(history(0, 10), std::make_pair(latest, std::int64_t{30}));
  // An offset past the end gives an empty page, but the count still tells how many rows there are.
  EXPECT_EQ(history(30, 10), std::make_pair(std::vector<std::string>{}, std::int64_t{30}));
  // A limit of -1 means no limit; the offset still applies, so 25 leaves the last 5 of 30.
  EXPECT_EQ(history(0, -1).first.size(), 30u);
  EXPECT_EQ(history(25, -1).first.size(), 5u);
  // The count follows the name filter but not the page: 2 rows are returned out of 10 that match.
  // The name is matched in exact case, so GIF finds none.
  EXPECT_EQ(history(0, 2, "gif"), std::make_pair(std::vector<std::string>{"job_27", "job_24"}, std::int64_t{10}));
  EXPECT_EQ(history(0, 10, "GIF"), std::make_pair(std::vector<std::string>{}, std::int64_t{0}));

  auto page = rt.run(get_jobs_history(0, 1, std::nullopt, db));
  ASSERT_TRUE(page);
  // The stored presets stay text, so "{}" is a quoted string here and not an object, and columns
  // without a value are written as null.
  EXPECT_EQ(codec::to_json_text(*page),
            R"({"items":[{"id":"job_29","time_started":"2024-05-17 14:29:00.000",)"
            R"("time_finished":"2024-05-17 14:29:00.000","status":"success","error_details":null,)"
            R"("extension_name":"video","media_type":"video","input_file_path":"/in.mp4",)"
            R"("input_file_size_bytes":10,"output_file_path":null,"output_file_size_bytes":null,)"
            R"("media_presets_global":"{}","media_presets_override":null}],"total_count":30})");
}

TEST_F(DebugToolsTest, ADroppedHistoryTableFailsWithTheFirstQuerysContext) {
  execute("DROP TABLE jobs_history;");
  // The helper puts the failure text first in the list, so at(0) is the whole rendered error, with
  // the database's own message further down.
  const std::string text = history(0, 10).first.at(0);
  EXPECT_THAT(text, StartsWith("ext-jobs-join-result-error jobs-history-get-"));
  EXPECT_THAT(text, HasSubstr("no such table: jobs_history"));

  auto names = rt.run(get_jobs_history_extension_names(db));
  ASSERT_FALSE(names);
  // The chain runs from the outermost context to the cause reported by the database.
  EXPECT_THAT(names.error().chain(), ElementsAre("ext-jobs-history-extension-ids-query-error",
                                                 "jobs-history-get-extension-ids", HasSubstr("no such table")));
}

TEST(DebugToolsEncoding, QueryValuesKeepOrEscapeTheirBytes) {
  struct Case {
    const char* in;
    const char* percent;
    const char* form;
  };
  // The two encoders differ on four characters: @, / and ~ are kept by the first and escaped by
  // the second, and a space becomes %20 or +. A literal + is escaped by both, so it can't be taken
  // for a space. Bytes outside ASCII are escaped one by one, so a two-byte UTF-8 character gives
  // two escapes.
  const Case cases[] = {
      {"@scope/x", "@scope/x", "%40scope%2Fx"},
      {"a b&c=d+e?f#g\"", "a%20b%26c%3Dd%2Be%3Ff%23g%22", "a+b%26c%3Dd%2Be%3Ff%23g%22"},
      {"\x01\x7F\xC3\xA9", "%01%7F%C3%A9", "%01%7F%C3%A9"},
      {"A-z_0.9*~", "A-z_0.9*~", "A-z_0.9*%7E"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows::percent_encode_query_value(c.in), c.percent) << c.in;
    EXPECT_EQ(windows::form_encode(c.in), c.form) << c.in;
  }
}

// The debug-traces window for a job: made at the job's page, then only
// shown and focused while it is there, and moved when another is asked for.
TEST(DebugTracesWindow, AJobIdStaysOneParameterAndTheSameJobOnlyShowsTheWindow) {
  test_support::RunningShell shell;
  shell::App& app = shell.app();
  app.manage(std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value()));
  // Left as they are, & and = would split this id into a second query parameter. The expected URL
  // has %20 for the space, as percent_encode_query_value writes it.
  const std::string job = "a&b=c d";
  show_debug_traces_window_on_main_thread(app, job);
  auto window = app.get_window("debug_traces");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->state().url, "/debug-traces?job_id=a%26b%3Dc%20d");
  EXPECT_EQ(window->state().title, "app_window_title_debug_traces");
  EXPECT_EQ(window->state().size, (shell::WindowSize{1000, 600}));

  // A mark on the page survives what navigates nowhere.
  ASSERT_TRUE(window->navigate(window->state().url + "#kept"));
  ASSERT_TRUE(window->hide());
  show_debug_traces_window_on_main_thread(app, job);
  EXPECT_EQ(window->state().url, "/debug-traces?job_id=a%26b%3Dc%20d#kept");
  EXPECT_TRUE(window->state().shown);
  EXPECT_TRUE(window->state().focused);

  // Asking without a job is a different page from the job's, so the open window is moved there and
  // the query is dropped.
  show_debug_traces_window_on_main_thread(app, std::nullopt);
  EXPECT_EQ(window->state().url, "/debug-traces");
}

}  // namespace
}  // namespace quenlo::features::ext::management::debug_tools
