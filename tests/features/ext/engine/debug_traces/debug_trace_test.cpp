/*
 * Tests how debug traces reach the encrypted extensions database, and what the app hears about it.
 * Traces get there in two ways: upsert_traces is awaited by its caller, while queue_traces returns
 * at once and leaves the storing to a writer that flush_traces waits for. The fixture opens a
 * fresh database file, runs the tasks on a one-worker runtime, then reads the rows back and
 * compares them with the events and error reports that TestApp collected. Failures do not come
 * back to the caller of a store, so the tests look for them among the reports. Some tests take the
 * whole connection pool first, to fix what the writer can have stored by a given moment.
 */
#include "features/ext/engine/debug_traces/writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "features/analytics/analytics_support.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/sql/debug_traces/queries.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/sync.hpp"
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

  // The recorder has its default member initialiser, which runs before this body, so manage() is
  // given a live client.
  TestApp() {
    manage<analytics::client::Client>(recorder);
    analytics::tracker::install_report_sink(*this);
  }

  // The error reports (id and rendered chain), once `n` have arrived.
  std::vector<std::pair<std::string, std::string>> reports(std::size_t n) {
    std::vector<std::pair<std::string, std::string>> out;
    // Reports pile up over a test and are not consumed here: a second failure in the same test is
    // read with n = 2 and found at index 1. The loop relies on each recorded event being a
    // NonFatalError.
    for (const auto& e : recorder->wait_for(n)) {
      const auto* nf = e.get_if<analytics::events::NonFatalError>();
      std::string causes;
      // One line per cause, outermost context first: broken() renders as "debug-trace-new\nwriter
      // failed\n".
      for (const auto& c : nf->causes) causes += c + "\n";
      out.emplace_back(nf->message, causes);
    }
    return out;
  }

  std::shared_ptr<analytics::test::RecordingClient> recorder = std::make_shared<analytics::test::RecordingClient>();
  // Guards emitted, which deliver() fills from whatever thread emits. Tests that read emitted
  // without the lock do so after rt.run has returned from the store or flush.
  std::mutex m;
  std::vector<Emitted> emitted;

 protected:
  // The event name is a view, so it is copied to outlive the call. The unnamed first argument is
  // not kept.
  void deliver(std::optional<std::string_view>, std::string_view event, const shell::JsonText& payload) override {
    std::lock_guard lk(m);
    emitted.push_back({std::string(event), payload.str()});
  }
};

InnerEvent console(std::string level, std::string text) {
  // The inner braces make the text the single element of the entry's args, which is why queries
  // find it at '$.entry.args[0]'.
  return InnerEvent{InnerEvent::ExtensionConsoleLog{LogEntry{std::move(level), {std::move(text)}}}};
}

quenlo::Result<DebugTrace> trace(std::string job, std::optional<std::string> extension = "video-ext",
                                 InnerEvent event = InnerEvent{InnerEvent::JobEnqueued{}}) {
  // The job name serves twice: trace("A") has job id "A" and input path "/in/A.mp4". The Result is
  // passed on unopened, since batches are made of Results.
  return DebugTrace::make("/in/" + job + ".mp4", job, std::move(extension), std::move(event));
}

quenlo::Result<DebugTrace> broken() { return std::unexpected(Error::msg("writer failed").context("debug-trace-new")); }

// Queues each batch without waiting: with one worker, the writer starts only
// once this returns, so all of them make one round.
runtime::Task<void> queue_all(const sql::Database* db, shell::App* app,
                              std::vector<std::vector<quenlo::Result<DebugTrace>>> batches) {
  // There is no co_await between the calls, so the sole worker is not given up until the last
  // batch is queued. The database and app come as pointers and must outlive the task.
  for (auto& batch : batches) queue_traces(*db, *app, std::move(batch));
  // Makes the function a coroutine, as nothing else in its body does.
  co_return;
}

// Stores the traces and says whether the task went on after the store.
runtime::Task<void> store_then_go_on(const sql::Database* db, shell::App* app, std::promise<bool>* went_on,
                                     std::vector<quenlo::Result<DebugTrace>> traces) {
  // The promise tells the test whether the awaited store returned or threw. Success is signalled
  // outside the try block, so the handler cannot set the promise a second time, and the rethrow
  // lets the task end as it would have without the probe.
  try {
    co_await upsert_traces(*db, *app, traces);
  } catch (...) {
    went_on->set_value(false);
    throw;
  }
  went_on->set_value(true);
}

// Every connection of a pool, taken until release().
class HeldPool {
 public:
  // Must not exceed the pool's real size: the constructor waits for this many holders at the same
  // time, and none of them gives its connection back before release(). With a smaller number a
  // connection would stay free for the writer.
  static constexpr int kConnections = 10;  // the extensions database's pool

  HeldPool(sql_test::TestRuntime& rt, const sq::Pool& pool) {
    std::latch held(kConnections);
    std::shared_future<void> opened = gate_.get_future().share();
    for (int i = 0; i < kConnections; ++i) {
      // The latch lives on the constructor's stack and is captured by reference; a holder does not
      // touch it after counting down. The shared future is copied, because it is still waited on
      // after the constructor has returned.
      auto hold = [&held, opened](sq::Connection&) {
        held.count_down();
        opened.wait();
      };
      // start() hands back a future instead of waiting. Waiting here would block on the first
      // holder, as the gate opens later.
      holders_.push_back(rt.start(pool.with_connection(hold)));
    }
    held.wait();
  }
  // To be called once, since a promise can be set a single time. Getting the futures waits until
  // the holders have finished.
  void release() {
    gate_.set_value();
    for (auto& h : holders_) EXPECT_TRUE(h.get());
  }

 private:
  std::promise<void> gate_;
  std::vector<std::future<quenlo::Result<void>>> holders_;
};

// GoogleTest builds a new fixture for each test, so directory, secrets, app and commit count start
// afresh. Members are initialised in the order written: storage uses secrets and path uses dir, so
// those two must stay above their users.
struct DebugTracesTest : ::testing::Test {
  // One worker: see queue_all.
  sql_test::TestRuntime rt{1};
  sql_test::TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<service::secure_storage::SecureStorage> storage =
      std::make_shared<service::secure_storage::SecureStorage>(secrets);
  TestApp app;
  std::string path = dir / "databases_sqlite/extensions.db";

  // The sink is global and its lambda captures this fixture, so it has to be removed before the
  // fixture goes away.
  ~DebugTracesTest() override { sq::set_statement_log_sink(nullptr); }

  // Builds the object without opening it; until initialise() has run, asking for the pool fails
  // with sql-database-pool-not-initialized. Path and key storage are the fixture's, so a second
  // Database opens the same file with the same key.
  sql::Database database(bool statement_logging = false) {
    return sql::Database("extensions", path, statement_logging, {DatabaseEncryptionKey(), storage, nullptr});
  }
  // Opened with its statements going to `commits`, which counts transactions.
  sql::Database opened(bool count_commits = false) {
    fs::create_directories(dir.path() / "databases_sqlite");
    sql::Database db = database(count_commits);
    auto done = rt.run(db.initialise());
    EXPECT_TRUE(done) << done.error().render();
    if (count_commits) {
      // Installed after initialise(), so that transactions made while setting up the schema are
      // not counted. The whole line is compared, so other logged statements leave the count alone.
      sq::set_statement_log_sink([this](std::string_view line) {
        if (line == "sql: COMMIT") ++commits;
      });
    }
    return db;
  }
  // The jobs that "ext-debug-traces" named, in order.
  std::vector<std::string> emitted_jobs() {
    std::lock_guard lk(app.m);
    std::vector<std::string> out;
    for (const auto& e : app.emitted) out.push_back(nlohmann::json::parse(e.payload).at("job_id"));
    return out;
  }
  // Waits for the store to end but returns no outcome: a failure shows up in app.reports().
  void store(const sql::Database& db, const std::vector<quenlo::Result<DebugTrace>>& traces) {
    rt.run(upsert_traces(db, app, traces));
  }
  // Sorted by job, then id, not by insertion, so expected lists must be written in that order. A
  // failed fetch or an unreadable row makes value() throw, which fails the test.
  std::vector<DebugTrace> rows(const sql::Database& db) {
    std::vector<DebugTrace> out;
    auto fetched = rt.run(rt.run(db.pool()).value().fetch_all("SELECT * FROM debug_traces ORDER BY job_id, id"));
    for (const auto& row : fetched.value()) out.push_back(DebugTrace::from_row(row).value());
    return out;
  }
  // Atomic because the sink may run on a database thread while the test body reads the count on
  // its own.
  std::atomic<int> commits = 0;

  std::string cli(const std::string& script) {
    const std::string key = storage->get(kStoreKey).value().value();
    std::string out = sql_test::sqlcipher_cli(path, "PRAGMA key = " + sql_test::quoted(key) + ";\n" + script, dir);
    return out.starts_with("ok\n") ? out.substr(3) : out;
  }
};

TEST(DebugTraceRecord, IdsAndTimestampsHaveTheirForms) {
  for (int i = 0; i < 50; ++i) EXPECT_THAT(new_trace_id(), MatchesRegex("debug_trace_[A-Za-z0-9]{8}"));
  EXPECT_NE(new_trace_id(), new_trace_id());

  const char* tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. Afterwards tz only
  // tells whether the variable was set.
  const std::string saved = tz ? tz : "";
  struct Case {
    const char* zone;
    std::int64_t nanos;  // since the epoch
    const char* text;
  };
  // Milliseconds are cut, not rounded: .999999999 stays .999 in the same second. The time before
  // the epoch needs flooring: -1.5 s lies in the second 23:59:58 with 500 ms to add, whereas
  // truncating toward zero would give 23:59:59 and a negative rest.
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
    // The clock's tick may be coarser than a nanosecond, so the value is converted explicitly.
    // Digits lost that way lie below the milliseconds being compared.
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(c.nanos)));
    EXPECT_EQ(format_timestamp(t), c.text) << c.zone << " " << c.nanos;
  }
  // An unset TZ and an empty one mean different things, so an unset one is removed again. tzset
  // makes the C library take up the restored value.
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

  // Both B rows share a job, so their order depends on the ids. Taking min and max by id avoids
  // relying on which was created first.
  EXPECT_EQ(rows(db), (std::vector<DebugTrace>{
                          batch[0].value(),
                          std::min(batch[1].value(), batch[2].value(), [](auto& a, auto& b) { return a.id < b.id; }),
                          std::max(batch[1].value(), batch[2].value(), [](auto& a, auto& b) { return a.id < b.id; })}));
  // As another reader of the file sees them.
  const std::string shown =
      cli("SELECT id, timestamp, job_id, typeof(extension_name), json_extract(event, '$.type'), "
          "json_extract(event, '$.entry.level') FROM debug_traces WHERE job_id = 'A';\n");
  // The shell separates columns with '|' and prints NULL as nothing, so typeof is what tells a
  // NULL extension name from an empty one.
  EXPECT_THAT(shown, MatchesRegex("debug_trace_[A-Za-z0-9]{8}\\|[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                  "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\|A\\|null\\|ExtensionConsoleLog\\|error\n"));
  // SQLite uses an expression index only if the query contains the same expression, so the plan
  // naming the index shows that this json_extract path matches the indexed one.
  EXPECT_EQ(
      cli("EXPLAIN QUERY PLAN SELECT id FROM debug_traces WHERE json_extract(event, '$.entry.level') = 'error';\n")
              .find("idx_debug_traces_event_json_severity") != std::string::npos,
      true);
}

TEST_F(DebugTracesTest, AnErrorEntryIsReportedAndTheRestStored) {
  sql::Database db = opened();
  const std::vector<quenlo::Result<DebugTrace>> batch = {trace("A"), broken(), trace("B")};
  store(db, batch);
  EXPECT_THAT(app.reports(1), ElementsAre(std::pair<std::string, std::string>("ext-engine-upsert-traces-error-create",
                                                                              "debug-trace-new\nwriter failed\n")));
  EXPECT_EQ(rows(db), (std::vector<DebugTrace>{batch[0].value(), batch[2].value()}));
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].payload, R"({"job_id":"A"})");
}

TEST_F(DebugTracesTest, NothingToStoreTouchesNoDatabaseAndSendsNoEvent) {
  sql::Database never_opened = database();  // any access would be reported as a failed upsert
  store(never_opened, {});
  // Two failed entries give two reports, both with the create id; a touched database would add one
  // with the upsert id.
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
  // The trigger makes SQLite refuse one particular job. In the batch below that job comes last, so
  // an empty table afterwards means the four traces ahead of it were rolled back too.
  ASSERT_TRUE(rt.run(rt.run(db.pool()).value().execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON debug_traces WHEN NEW.job_id = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;")));
  store(db, {trace("A"), trace("B"), trace("C"), trace("D"), trace("poison")});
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
  // Only the id is shared; job, extension, event and timestamp all differ, so comparing whole rows
  // would reveal a value left over from the first store.
  second.id = first.id;
  second.timestamp = "2030-01-01 00:00:00.000";
  store(db, {second});
  EXPECT_EQ(rows(db), std::vector<DebugTrace>{second});
}

TEST_F(DebugTracesTest, RowsConvertForTheWebUi) {
  DebugTrace row = trace("A", std::nullopt, console("info", "hi")).value();
  auto dto = sql::debug_traces::entity_to_dto(row);
  ASSERT_TRUE(dto) << dto.error().render();
  std::string event;
  console("info", "hi").to_json_text(event);
  // The event is embedded as a JSON object, not as a quoted string.
  EXPECT_EQ(codec::to_json_text(*dto), R"({"id":")" + row.id + R"(","timestamp":")" + row.timestamp +
                                           R"(","job_id":"A","input_file_path":"/in/A.mp4","extension_name":null,)" +
                                           R"("event":)" + event + "}");

  // Members the reader skips are gone once the event is written again.
  row.event = R"( {"entry":{"level":"info","args":["hi"],"extra":1},"type":"ExtensionConsoleLog"} )";
  EXPECT_EQ(sql::debug_traces::entity_to_dto(row).value().event, console("info", "hi"));

  // The first text has characters after a complete event, the second an unknown type. Both surface
  // under the same outer message.
  for (std::string bad : {event + " x", std::string(R"({"type":"NoSuchEvent"})")}) {
    row.event = bad;
    auto failed = sql::debug_traces::entity_to_dto(row);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().message(), "debug-trace-entity-to-dto");
  }
}

// ---------------------------------------------------------------- the writer

TEST_F(DebugTracesTest, ABurstIsOneTransactionAndOneEventPerJob) {
  sql::Database db = opened(true);
  std::vector<std::vector<quenlo::Result<DebugTrace>>> burst(4);
  burst[0].push_back(trace("A"));
  burst[1].push_back(trace("A"));
  burst[1].push_back(trace("B"));  // the batch names A, its first trace
  burst[2].push_back(trace("B"));
  burst[3].push_back(trace("A"));
  // Four batches of five traces have first jobs A, A, B and A, which gives one commit, five rows
  // and the events A, B in order of first appearance.
  rt.run(queue_all(&db, &app, std::move(burst)));
  rt.run(flush_traces(db));

  EXPECT_EQ(commits, 1);
  EXPECT_EQ(rows(db).size(), 5u);
  EXPECT_THAT(emitted_jobs(), ElementsAre("A", "B"));
  for (const auto& e : app.emitted) EXPECT_EQ(e.name, "ext-debug-traces");
}

TEST_F(DebugTracesTest, AFailingRoundIsReportedOnceAndTheNextOneIsStored) {
  sql::Database db = opened();
  ASSERT_TRUE(rt.run(rt.run(db.pool()).value().execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON debug_traces WHEN NEW.job_id = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;")));
  std::vector<std::vector<quenlo::Result<DebugTrace>>> burst(3);
  burst[0].push_back(trace("A"));
  burst[1].push_back(trace("poison"));
  burst[2].push_back(trace("B"));
  // The batches were queued separately but share one transaction, so the poison trace takes A and
  // B down with it.
  rt.run(queue_all(&db, &app, std::move(burst)));
  rt.run(flush_traces(db));
  EXPECT_THAT(rows(db), IsEmpty());
  EXPECT_THAT(app.emitted, IsEmpty());

  // Storing C before reading the reports also gives a repeated report of the failed round the
  // chance to show up in the size check.
  store(db, {trace("C")});
  const auto reports = app.reports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "ext-engine-upsert-traces-error-upsert");
  EXPECT_THAT(reports[0].second, HasSubstr("refused"));
  ASSERT_EQ(rows(db).size(), 1u);
  EXPECT_EQ(rows(db)[0].job_id, "C");
  EXPECT_THAT(emitted_jobs(), ElementsAre("C"));
}

// Producers on their own threads queue while every connection is taken: the
// writer can store at most the round it took before, then the rest at once.
// After a flush every trace is there, each producer's in its order.
TEST_F(DebugTracesTest, ConcurrentProducersArriveWholeInOrderInFewTransactions) {
  sql::Database db = opened(true);
  sq::Pool pool = rt.run(db.pool()).value();
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 60;
  HeldPool held(rt, pool);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // p is captured by value because the loop changes it while the threads run. The number i
    // becomes the log text, by which the order is checked later.
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        std::vector<quenlo::Result<DebugTrace>> one;
        one.push_back(trace("p" + std::to_string(p), "ext", console("info", std::to_string(i))));
        queue_traces(db, app, std::move(one));
      }
    });
  }
  // The producers finish before a connection is freed, so all 480 traces are queued by then. If
  // the writer had already taken, say, 1 of them, the other 479 make the second and last
  // transaction.
  for (auto& t : producers) t.join();
  held.release();
  rt.run(flush_traces(db));

  EXPECT_GE(commits, 1);
  EXPECT_LE(commits, 2);
  auto fetched = rt.run(pool.fetch_all("SELECT job_id, json_extract(event, '$.entry.args[0]') FROM debug_traces "
                                       "ORDER BY rowid"));
  ASSERT_TRUE(fetched) << fetched.error().render();
  ASSERT_EQ(fetched->size(), std::size_t{kProducers * kPerProducer});
  std::map<std::string, int> next;
  // Rows come in insertion order. next[job] starts at 0, so each producer must show 0, 1, 2 and so
  // on; a lost, repeated or swapped trace breaks the sequence.
  for (const auto& row : *fetched) {
    const std::string job = row.get<std::string>(std::size_t{0}).value();
    EXPECT_EQ(row.get<std::string>(std::size_t{1}).value(), std::to_string(next[job]++)) << job;
  }
  EXPECT_EQ(next.size(), std::size_t{kProducers});
  // A job may be named once per round, and there can be two rounds, so distinct names are counted.
  const auto jobs = emitted_jobs();
  EXPECT_EQ(std::set<std::string>(jobs.begin(), jobs.end()).size(), std::size_t{kProducers});
}

// As a blocking store did: a task cancelled while it waits for its traces
// goes on once they are stored, and stops at its next wait.
TEST_F(DebugTracesTest, ACancelledTaskStillWaitsForItsTraces) {
  sql::Database db = opened();
  HeldPool held(rt, rt.run(db.pool()).value());
  std::promise<bool> went_on;
  // Held through a pointer so that the set can be destroyed, and its task cancelled, at a chosen
  // moment while the store is still blocked on the pool.
  auto set = std::make_unique<runtime::JoinSet<void>>();
  set->spawn(store_then_go_on(&db, &app, &went_on, {trace("A")}));
  set.reset();  // cancels
  held.release();
  EXPECT_TRUE(went_on.get_future().get());
  EXPECT_EQ(rows(db).size(), 1u);
}

// Nobody waits for a job's traces: whoever reads them has the queue stored first.
TEST_F(DebugTracesTest, ReadersSeeTracesThatAreStillQueued) {
  sql::Database db = opened();
  std::vector<std::vector<quenlo::Result<DebugTrace>>> batches(1);
  batches[0].push_back(trace("Q"));
  batches[0].push_back(trace("Q", "video-ext", console("info", "queued")));
  rt.run(queue_all(&db, &app, std::move(batches)));
  // No flush stands between queueing and reading: get_job_ids itself must bring the queued traces
  // in. The later read for job Q does the same and finds 2 + 1 = 3 rows.
  const auto jobs = rt.run(sql::debug_traces::get_job_ids(db)).value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].job_id, "Q");
  std::vector<quenlo::Result<DebugTrace>> more;
  more.push_back(trace("Q", "video-ext", console("warn", "later")));
  queue_traces(db, app, std::move(more));
  EXPECT_EQ(rt.run(sql::debug_traces::get_for_job(db, "Q", {}, {}, std::nullopt, std::nullopt)).value().size(), 3u);
}

// Ids grow with creation, and a restart goes on after what the file holds:
// an id drawn before the writer read the file is drawn again rather than
// overwriting a row.
TEST_F(DebugTracesTest, ARestartGoesOnAfterTheStoredIds) {
  const std::string last = "debug_trace_y0000000";  // far past today's clock
  {
    sql::Database before = opened();
    DebugTrace stored = trace("A").value();
    stored.id = last;
    store(before, {stored});
  }
  DebugTrace early = trace("B").value();  // drawn before the restart read the file
  // Ids have a fixed length, so comparing them as strings orders them. The test needs an id below
  // the stored one, or nothing would have to be drawn again.
  ASSERT_LT(early.id, last);
  sql::Database after = opened();
  store(after, {early, trace("B")});
  const std::vector<DebugTrace> stored = rows(after);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].id, last);
  // Both new rows sort after the stored id, so the early trace was stored under another id than it
  // was made with.
  EXPECT_GT(stored[1].id, last);
  EXPECT_NE(stored[1].id, stored[2].id);
  EXPECT_GT(new_trace_id(), stored[2].id);
}

TEST_F(DebugTracesTest, AFlushWithNothingQueuedReturns) {
  sql::Database never_opened = database();
  // The database was not opened, so the flush has to return without needing its pool.
  rt.run(flush_traces(never_opened));
  EXPECT_THAT(app.emitted, IsEmpty());
}

}  // namespace
}  // namespace quenlo::features::ext::engine::debug_traces
