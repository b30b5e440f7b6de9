#include "service/sql/pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "service/sql/key_derivation.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/failure.hpp"

namespace quenlo::service::sql {
namespace {

using namespace std::chrono_literals;
using sql_test::TempDir;
using sql_test::TestRuntime;

// A gate that blocking-pool threads wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, 60s, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls a condition from the test thread (a guard against hangs, not a timing check).
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 6000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct SqlPool : ::testing::Test {
  TestRuntime rt;
  TempDir dir;
  ConnectOptions options{.path = dir / "p.db", .key = "k", .pragmas = {{"kdf_iter", "2"}, {"journal_mode", "WAL"}}};

  Pool connect(PoolOptions po) { return rt.run(Pool::connect(options, po)).value(); }
};

TEST_F(SqlPool, ConnectOpensTheFirstConnectionAndFailsWithNothingOpen) {
  Pool pool = connect({.max_connections = 3});
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.num_idle(), 1u);

  ConnectOptions wrong = options;
  wrong.key = "other";
  auto failed = rt.run(Pool::connect(wrong, {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_unusable_database(failed.error()));
}

TEST_F(SqlPool, NeverHandsOutMoreThanItsConnections) {
  for (std::uint32_t max : {1u, 3u}) {
    Pool pool = connect({.max_connections = max});
    std::atomic<int> inside = 0, most = 0;
    std::vector<std::future<Result<std::int64_t>>> runs;
    for (int i = 0; i < 12; ++i)
      runs.push_back(rt.start(pool.with_connection([&](Connection& c) -> Result<std::int64_t> {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);  // lets the others pile up; no assertion depends on it
        auto row = c.fetch_one("SELECT 40 + 2 AS n");
        --inside;
        return TRY(std::move(row)).get<std::int64_t>("n");
      })));
    for (auto& r : runs) EXPECT_EQ(r.get().value(), 42);
    EXPECT_LE(most.load(), static_cast<int>(max));
    EXPECT_LE(pool.size(), max);
    rt.run(pool.close());
  }
}

TEST_F(SqlPool, WaitersAreServedInArrivalOrder) {
  Pool pool = connect({.max_connections = 1});
  Gate gate;
  auto holder = rt.start(pool.with_connection([&](Connection&) { gate.wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.num_idle() == 0; }));

  std::mutex m;
  std::vector<int> order;
  std::vector<std::future<Result<void>>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(rt.start(pool.with_connection([&, i](Connection&) {
      std::lock_guard lk(m);
      order.push_back(i);
    })));
    ASSERT_TRUE(eventually([&] { return pool.num_waiting() == static_cast<size_t>(i + 1); }));
  }
  gate.open();
  ASSERT_TRUE(holder.get());
  for (auto& w : waiting) ASSERT_TRUE(w.get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(SqlPool, WaitingEndsWithAnErrorAtTheTimeout) {
  Pool pool = connect({.max_connections = 1, .acquire_timeout = 50ms});
  Gate gate;
  auto holder = rt.start(pool.with_connection([&](Connection&) { gate.wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.num_idle() == 0; }));

  auto late = rt.run(pool.fetch_one("SELECT 1"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "sql-pool-timed-out: no connection became free within 50 ms");
  EXPECT_FALSE(is_unusable_database(late.error()));
  EXPECT_EQ(pool.num_waiting(), 0u);

  gate.open();
  ASSERT_TRUE(holder.get());
  EXPECT_TRUE(rt.run(pool.fetch_one("SELECT 1")));
}

TEST_F(SqlPool, CloseWaitsForConnectionsInUseAndRefusesEveryoneElse) {
  Pool pool = connect({.max_connections = 1});
  Gate gate;
  auto holder = rt.start(pool.with_connection([&](Connection& c) {
    gate.wait();
    return c.fetch_one("SELECT 1");
  }));
  ASSERT_TRUE(eventually([&] { return pool.num_idle() == 0; }));
  auto waiter = rt.start(pool.fetch_one("SELECT 2"));
  ASSERT_TRUE(eventually([&] { return pool.num_waiting() == 1; }));

  auto closing = rt.start(pool.close());
  auto refused = waiter.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sql-pool-closed");
  EXPECT_TRUE(pool.is_closed());
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout) << "a connection is still in use";

  gate.open();
  EXPECT_TRUE(holder.get()) << "the task that held a connection finishes normally";
  closing.get();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(rt.run(pool.fetch_one("SELECT 3")).error().message(), "sql-pool-closed");
}

TEST_F(SqlPool, ATransactionLeftOpenDoesNotReachTheNextTask) {
  Pool pool = connect({.max_connections = 1});
  ASSERT_TRUE(rt.run(pool.execute_batch("CREATE TABLE t (x)")));
  ASSERT_TRUE(rt.run(pool.with_connection([](Connection& c) {
    return c.execute_batch("BEGIN; INSERT INTO t VALUES (1);");
  })));
  auto row = rt.run(pool.fetch_one("SELECT count(*) AS n FROM t")).value();
  EXPECT_EQ(row.get<std::int64_t>("n").value(), 0);
}

TEST_F(SqlPool, ConnectionsPastTheirLifetimeAreReplaced) {
  // A zero lifetime replaces the connection before every use: the file's
  // state is kept, the connection's own state (a temporary table) is not.
  Pool pool = connect({.max_connections = 1, .max_lifetime = 0ms});
  ASSERT_TRUE(rt.run(pool.execute_batch("CREATE TABLE kept (x); CREATE TEMP TABLE gone (x);")));
  EXPECT_TRUE(rt.run(pool.fetch_all("SELECT * FROM kept")));
  EXPECT_EQ(test_support::failure_message(rt.run(pool.fetch_all("SELECT * FROM gone"))), "(code: 1) no such table: gone");

  Pool lasting = connect({.max_connections = 1});
  ASSERT_TRUE(rt.run(lasting.execute_batch("CREATE TEMP TABLE stays (x)")));
  EXPECT_TRUE(rt.run(lasting.fetch_all("SELECT * FROM stays")));
}

// A pool derives the key once, from the salt of the file, or from a new salt
// for a new file, and every connection opens with it, however often it is
// renewed (a zero lifetime renews it before every use). A cipher setting the
// derivation does not follow opens with the passphrase every time. What they
// write stays readable with the passphrase alone.
TEST_F(SqlPool, RenewedConnectionsDoNotDeriveTheKeyAgain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pragmas;
    std::uint64_t derivations;  // for the 1 + 5 opens of a renewing pool
  };
  const Case cases[] = {
      {"a few iterations", {{"kdf_iter", "2"}, {"journal_mode", "WAL"}}, 1},
      {"SQLCipher's defaults", {{"journal_mode", "WAL"}}, 1},
      // A cipher setting this derivation does not follow: the passphrase every time.
      {"cipher setting", {{"kdf_iter", "2"}, {"cipher_page_size", "8192"}}, 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    ConnectOptions o{.path = dir / ("k" + std::to_string(n++) + ".db"), .key = "k", .pragmas = c.pragmas};
    std::uint64_t before = key_derivations();
    Pool kept = rt.run(Pool::connect(o, {.max_connections = 1})).value();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.run(kept.fetch_one("SELECT count(*) FROM sqlite_master")));
    EXPECT_EQ(key_derivations() - before, 1u) << c.name;
    rt.run(kept.close());

    before = key_derivations();
    Pool pool = rt.run(Pool::connect(o, {.max_connections = 1, .max_lifetime = 0ms})).value();
    ASSERT_TRUE(rt.run(pool.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (7);"))) << c.name;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rt.run(pool.fetch_one("SELECT x FROM t"))) << c.name;
    EXPECT_EQ(key_derivations() - before, c.derivations) << c.name;
    rt.run(pool.close());

    std::string script = "PRAGMA key = 'k';\n";
    for (const auto& [name, value] : c.pragmas) script += "PRAGMA " + name + " = " + value + ";\n";
    EXPECT_THAT(sql_test::sqlcipher_cli(o.path, script + "SELECT x FROM t;\n", dir), ::testing::EndsWith("\n7\n"))
        << c.name;
  }
}

// A file SQLCipher made with the passphrase opens with the key derived from
// its own salt: once for the pool, and never with the passphrase again.
TEST_F(SqlPool, AFileMadeWithThePassphraseOpensWithItsDerivedKey) {
  const std::string path = dir / "made.db";
  sql_test::sqlcipher_cli(path,
                          "PRAGMA key = 'k';\nPRAGMA kdf_iter = 2;\nCREATE TABLE t (x);\nINSERT INTO t VALUES (5);\n",
                          dir);
  ConnectOptions o{.path = path, .key = "k", .pragmas = {{"kdf_iter", "2"}}};
  const std::uint64_t before = key_derivations();
  Pool pool = rt.run(Pool::connect(o, {.max_connections = 1, .max_lifetime = 0ms})).value();
  for (int i = 0; i < 3; ++i) {
    auto row = rt.run(pool.fetch_one("SELECT x FROM t"));
    ASSERT_TRUE(row) << row.error().render();
    EXPECT_EQ(row->get<std::int64_t>("x").value(), 5);
  }
  EXPECT_EQ(key_derivations() - before, 1u);
  rt.run(pool.close());
}

}  // namespace
}  // namespace quenlo::service::sql
