/*
 * Checks debug traces from their creation to the form the web UI receives. Helpers build records
 * or failed entries, and upsert_traces writes a batch of them to an encrypted SQLite file. The
 * tests judge a store by its effects: the table rows, the events the test application keeps and
 * the error reports its recorder captures. A database must be initialised before rows can be
 * stored or read; one left unopened is used on purpose to show which calls reach for it.
 */
#include "features/ext/debug_traces/debug_trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "features/analytics/analytics_support.hpp"
#include "features/ext/sql/database.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::ext::engine::debug_traces {
namespace {

namespace fs = std::filesystem;
namespace sq = service::sql;
using service::sql::encryption_key::DatabaseEncryptionKey;
using service::sql::encryption_key::kStoreKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// An application without windows that keeps what was emitted and what the
// tracker captured.
class TestApp final : public test_support::TestApp {
 public:
  struct Emitted {
    std::string name;
    std::string payload;
  };

  TestApp() {
    // The recorder takes the place of the analytics client, so errors sent to the report sink end
    // up there as NonFatalError events.
    manage<analytics::client::Client>(recorder);
    analytics::tracker::install_report_sink(*this);
  }

  // The error reports (id and rendered chain), once `n` have arrived.
  std::vector<std::pair<std::string, std::string>> reports(std::size_t n) {
    std::vector<std::pair<std::string, std::string>> out;
    // The recorder keeps earlier events, so n counts from the start of the test, and a later call
    // returns the old reports too.
    for (const auto& e : recorder->wait_for(n)) {
      const auto* nf = e.get_if<analytics::events::NonFatalError>();
      std::string causes;
      for (const auto& c : nf->causes) causes += c + "\n";
      out.emplace_back(nf->message, causes);
    }
    return out;
  }

  std::shared_ptr<analytics::test::RecordingClient> recorder = std::make_shared<analytics::test::RecordingClient>();
  std::mutex m;
  std::vector<Emitted> emitted;

 protected:
  void deliver(std::optional<std::string_view>, std::string_view event, const shell::JsonText& payload) override {
    std::lock_guard lk(m);
    emitted.push_back({std::string(event), payload.str()});
  }
};

InnerEvent console(std::string level, std::string text) {
  return InnerEvent{InnerEvent::ExtensionConsoleLog{LogEntry{std::move(level), {std::move(text)}}}};
}

// The job name also forms the input path, so A gives /in/A.mp4. Each call makes a new random id,
// so two traces for the same job are separate rows.
quenlo::Result<DebugTrace> trace(std::string job, std::optional<std::string> extension = "video-ext",
                                 InnerEvent event = InnerEvent{InnerEvent::JobEnqueued{}}) {
  return DebugTrace::make("/in/" + job + ".mp4", job, std::move(extension), std::move(event));
}

// Takes the place in a batch of a trace that could not be created; the added context lets tests
// check the whole error chain.
quenlo::Result<DebugTrace> broken() { return std::unexpected(Error::msg("writer failed").context("debug-trace-new")); }

struct DebugTracesTest : ::testing::Test {
  sql_test::TestRuntime rt;
  sql_test::TempDir dir;
  // The database key is kept here in memory and reached through storage, so cli() can open the
  // same file that the Database under test wrote.
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<service::secure_storage::SecureStorage> storage =
      std::make_shared<service::secure_storage::SecureStorage>(secrets);
  TestApp app;
  std::string path = dir / "databases_sqlite/extensions.db";

  // Only describes the database. Until initialise() runs there is no pool, and a store fails with
  // sql-database-pool-not-initialized.
  sql::Database database() {
    return sql::Database("extensions", path, false, {DatabaseEncryptionKey(), storage, nullptr});
  }
  sql::Database opened() {
    fs::create_directories(dir.path() / "databases_sqlite");
    sql::Database db = database();
    auto done = rt.run(db.initialise());
    EXPECT_TRUE(done) << done.error().render();
    return db;
  }
  void store(const sql::Database& db, const std::vector<quenlo::Result<DebugTrace>>& traces) {
    rt.run(upsert_traces(db, app, traces));
  }
  std::vector<DebugTrace> rows(const sql::Database& db) {
    std::vector<DebugTrace> out;
    // Ids are random, so sorting by job and then id gives an order that does not depend on
    // insertion.
    auto fetched = rt.run(rt.run(db.pool()).value().fetch_all("SELECT * FROM debug_traces ORDER BY job_id, id"));
    for (const auto& row : fetched.value()) out.push_back(DebugTrace::from_row(row).value());
    return out;
  }
  std::string cli(const std::string& script) {
    // The file is encrypted, so the key has to be given before the first statement of the script.
    // Setting it prints ok, which is cut from the output.
    const std::string key = storage->get(kStoreKey).value().value();
    std::string out = sql_test::sqlcipher_cli(path, "PRAGMA key = " + sql_test::quoted(key) + ";\n" + script, dir);
    return out.starts_with("ok\n") ? out.substr(3) : out;
  }
};

TEST(DebugTraceRecord, IdsAndTimestampsHaveTheirForms) {
  for (int i = 0; i < 50; ++i) EXPECT_THAT(new_trace_id(), MatchesRegex("debug_trace_[A-Za-z0-9]{8}"));
  EXPECT_NE(new_trace_id(), new_trace_id());

  const char* tz = std::getenv("TZ");
  // Copied, because a later setenv can invalidate the pointer from getenv. The zone is
  // process-wide, so it must be restored for the tests that follow.
  const std::string saved = tz ? tz : "";
  struct Case {
    const char* zone;
    std::int64_t nanos;  // since the epoch
    const char* text;
  };
  // Fractions are cut towards the past, not towards zero: minus 1.5 seconds is 23:59:58.500 of the
  // day before the epoch. Kolkata is 5:30 ahead, which turns 14:03 into 19:33.
  const Case cases[] = {
      {"UTC", 1715954589'042000000, "2024-05-17 14:03:09.042"},
      {"UTC", 1715954589'999999999, "2024-05-17 14:03:09.999"},  // never rounded up
      {"UTC", 1715954589'000999999, "2024-05-17 14:03:09.000"},
      {"UTC", -1'500000000, "1969-12-31 23:59:58.500"},
      {"Asia/Kolkata", 1715954589'042000000, "2024-05-17 19:33:09.042"},  // local, no offset written
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(c.nanos)));
    // EXPECT rather than ASSERT, so a failed case cannot skip the restoring of TZ below.
    EXPECT_EQ(format_timestamp(t), c.text) << c.zone << " " << c.nanos;
  }
  // A TZ that was unset is removed again rather than set to an empty string, which has a meaning
  // of its own.
  if (tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  DebugTrace t = DebugTrace::make("/in.mp4", "job_1", std::nullopt, console("warn", "careful")).value();
  EXPECT_THAT(t.id, MatchesRegex("debug_trace_[A-Za-z0-9]{8}"));
  EXPECT_THAT(t.timestamp, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"));
  EXPECT_EQ(t.job_id, "job_1");
  EXPECT_EQ(t.input_file_path, "/in.mp4");
  EXPECT_EQ(t.extension_name, std::nullopt);
  std::string event;
  console("warn", "careful").to_json_text(event);
  EXPECT_EQ(t.event, event);
}

TEST_F(DebugTracesTest, StoredRowsHaveTheRecordsFormsAndOneEventNamesTheFirstJob) {
  sql::Database db = opened();
  const std::vector<quenlo::Result<DebugTrace>> batch = {trace("A", std::nullopt, console("error", "boom")), trace("B"),
                                                         trace("B")};
  store(db, batch);
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].name, "ext-debug-traces");
  EXPECT_EQ(app.emitted[0].payload, R"({"job_id":"A"})");

  // Both B rows have random ids, so the expected list puts the smaller first, matching the order
  // of rows().
  EXPECT_EQ(rows(db), (std::vector<DebugTrace>{
                          batch[0].value(),
                          std::min(batch[1].value(), batch[2].value(), [](auto& a, auto& b) { return a.id < b.id; }),
                          std::max(batch[1].value(), batch[2].value(), [](auto& a, auto& b) { return a.id < b.id; })}));
  // As another reader of the file sees them.
  const std::string shown =
      cli("SELECT id, timestamp, job_id, typeof(extension_name), json_extract(event, '$.type'), "
          "json_extract(event, '$.entry.level') FROM debug_traces WHERE job_id = 'A';\n");
  // The null type shows that a missing extension name is stored as SQL NULL and not as text.
  EXPECT_THAT(shown, MatchesRegex("debug_trace_[A-Za-z0-9]{8}\\|[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                  "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\|A\\|null\\|ExtensionConsoleLog\\|error\n"));
  // Looks for the index by name in the query plan, so a filter on the level must be answered
  // through it.
  EXPECT_EQ(
      cli("EXPLAIN QUERY PLAN SELECT id FROM debug_traces WHERE json_extract(event, '$.entry.level') = 'error';\n")
              .find("idx_debug_traces_event_json_severity") != std::string::npos,
      true);
}

TEST_F(DebugTracesTest, AnErrorEntryIsReportedAndTheRestStored) {
  sql::Database db = opened();
  const std::vector<quenlo::Result<DebugTrace>> batch = {trace("A"), broken(), trace("B")};
  store(db, batch);
  // The failed entry sits between two good ones, so this also shows that the batch goes on after
  // it.
  EXPECT_THAT(app.reports(1), ElementsAre(std::pair<std::string, std::string>("ext-engine-upsert-traces-error-create",
                                                                              "debug-trace-new\nwriter failed\n")));
  EXPECT_EQ(rows(db), (std::vector<DebugTrace>{batch[0].value(), batch[2].value()}));
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].payload, R"({"job_id":"A"})");
}

TEST_F(DebugTracesTest, NothingToStoreTouchesNoDatabaseAndSendsNoEvent) {
  sql::Database never_opened = database();  // any access would be reported as a failed upsert
  // An empty batch and one made up only of failures both end before the pool is asked for.
  store(never_opened, {});
  store(never_opened, {broken(), broken()});
  const auto reports = app.reports(2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_EQ(r.first, "ext-engine-upsert-traces-error-create");
  EXPECT_THAT(app.emitted, IsEmpty());
}

TEST_F(DebugTracesTest, AFailedStoreKeepsNothingOfTheBatchAndSendsNoEvent) {
  sql::Database never_opened = database();
  store(never_opened, {trace("A")});
  auto reports = app.reports(1);
  EXPECT_EQ(reports[0].first, "ext-engine-upsert-traces-error-upsert");
  EXPECT_EQ(reports[0].second, "debug-trace-insert-pool\nsql-database-pool-not-initialized extensions\n");

  sql::Database db = opened();
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open. The poison row
  // comes last, so an empty table afterwards shows that the whole transaction was rolled back.
  ASSERT_TRUE(rt.run(rt.run(db.pool()).value().execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON debug_traces WHEN NEW.job_id = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;")));
  store(db, {trace("A"), trace("B"), trace("C"), trace("D"), trace("poison")});
  // Two reports in total, the first from the unopened database above, so the new one is at index
  // 1.
  reports = app.reports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, "ext-engine-upsert-traces-error-upsert");
  EXPECT_THAT(reports[1].second, HasSubstr("debug-trace-insert-inside-tx\n"));
  EXPECT_THAT(reports[1].second, HasSubstr("refused"));
  EXPECT_THAT(rows(db), IsEmpty());
  EXPECT_THAT(app.emitted, IsEmpty());

  // The connection went back clean: the next batch is stored.
  store(db, {trace("A")});
  EXPECT_EQ(rows(db).size(), 1u);
}

TEST_F(DebugTracesTest, ARepeatedIdReplacesTheRow) {
  sql::Database db = opened();
  DebugTrace first = trace("A").value();
  store(db, {first});
  DebugTrace second = trace("B", std::nullopt, console("info", "again")).value();
  second.id = first.id;
  // A fixed time makes sure the two records differ in it even when made within the same
  // millisecond.
  second.timestamp = "2030-01-01 00:00:00.000";
  store(db, {second});
  // The row is replaced as a whole: extension_name goes from video-ext to null instead of keeping
  // the old value.
  EXPECT_EQ(rows(db), std::vector<DebugTrace>{second});
}

TEST_F(DebugTracesTest, RowsConvertForTheWebUi) {
  DebugTrace row = trace("A", std::nullopt, console("info", "hi")).value();
  auto dto = sql::debug_traces::entity_to_dto(row);
  ASSERT_TRUE(dto) << dto.error().render();
  std::string event;
  console("info", "hi").to_json_text(event);
  EXPECT_EQ(codec::to_json_text(*dto), R"({"id":")" + row.id + R"(","timestamp":")" + row.timestamp +
                                           R"(","job_id":"A","input_file_path":"/in/A.mp4","extension_name":null,)" +
                                           R"("event":)" + event + "}");

  // Members the reader skips are gone once the event is written again.
  row.event = R"( {"entry":{"level":"info","args":["hi"],"extra":1},"type":"ExtensionConsoleLog"} )";
  EXPECT_EQ(sql::debug_traces::entity_to_dto(row).value().event, console("info", "hi"));

  // A valid event with text after it and an unknown type are both refused, with the same outermost
  // message.
  for (std::string bad : {event + " x", std::string(R"({"type":"NoSuchEvent"})")}) {
    row.event = bad;
    auto failed = sql::debug_traces::entity_to_dto(row);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().message(), "debug-trace-entity-to-dto");
  }
}

}  // namespace
}  // namespace quenlo::features::ext::engine::debug_traces
