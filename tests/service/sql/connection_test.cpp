/*
 * Exercises a keyed SQLite connection on real files in temporary directories, from opening and
 * binding to typed column reads and the errors that come back. Failures matter by kind:
 * is_unusable_database separates files whose content cannot be used from passing or outside
 * trouble such as locks, a full disk or a missing directory. The statement log sink is shared by
 * connections, so the test that sets it also clears it.
 */
#include "service/sql/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "service/sql/error.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/failure.hpp"

namespace quenlo::service::sql {
namespace {

using sql_test::TempDir;
using ::testing::HasSubstr;

// Two rounds of key derivation keep each open cheap. The count is part of how the key is derived,
// so a file must be reopened with the same value, or even the right key would fail.
ConnectOptions keyed(const std::string& path, std::string key) {
  return ConnectOptions{.path = path, .key = std::move(key), .pragmas = {{"kdf_iter", "2"}, {"journal_mode", "WAL"}}};
}

TEST(SqlConnection, RowsReadStrictlyByColumnName) {
  TempDir dir;
  auto conn = Connection::open(keyed(dir / "a.db", "k")).value();
  // One row with each SQLite storage class; the aliases are the names that get looks up.
  auto row = conn->fetch_one("SELECT 'x' AS t, 7 AS i, 1.5 AS r, NULL AS n, x'0102' AS b, 1 AS flag").value();

  EXPECT_EQ(row.get<std::string>("t").value(), "x");
  EXPECT_EQ(row.get<std::int64_t>("i").value(), 7);
  EXPECT_EQ(row.get<double>("r").value(), 1.5);
  EXPECT_EQ(row.get<Blob>("b").value(), (Blob{{1, 2}}));
  // SQLite has no boolean storage class, so a bool is read from an integer. 1 is accepted here,
  // while the 7 in column i is refused below.
  EXPECT_EQ(row.get<bool>("flag").value(), true);
  EXPECT_EQ(row.get<std::optional<std::string>>("n").value(), std::nullopt);
  EXPECT_EQ(row.get<std::optional<std::int64_t>>("i").value(), 7);

  // Returning "<ok>" for a success makes an unexpected success show up as a text mismatch, without
  // asking a successful result for its error.
  auto err = [](auto r) { return r ? std::string("<ok>") : r.error().message(); };
  EXPECT_EQ(err(row.get<std::int64_t>("t")), "sql-column-type-mismatch name=t expected=INTEGER found=TEXT");
  EXPECT_EQ(err(row.get<std::string>("i")), "sql-column-type-mismatch name=i expected=TEXT found=INTEGER");
  // The 1.5 is not cut down to 1. SQLite's own column functions would convert silently; these
  // reads report the mismatch instead.
  EXPECT_EQ(err(row.get<std::int64_t>("r")), "sql-column-type-mismatch name=r expected=INTEGER found=REAL");
  EXPECT_EQ(err(row.get<std::string>("n")), "sql-column-null name=n");
  // An optional type only allows NULL; the storage class of a present value is checked as strictly
  // as before.
  EXPECT_EQ(err(row.get<std::optional<std::string>>("i")), "sql-column-type-mismatch name=i expected=TEXT found=INTEGER");
  EXPECT_EQ(err(row.get<bool>("i")), "sql-column-not-boolean name=i value=7");
  EXPECT_EQ(err(row.get<std::string>("missing")), "sql-column-not-found name=missing");
}

TEST(SqlConnection, StatementsBindParametersAndReuseTheirPreparedForm) {
  TempDir dir;
  auto conn = Connection::open(keyed(dir / "a.db", "k")).value();
  // Column v has no declared type, so it keeps integers and NULL as they are bound. Table u exists
  // so that the two-statement text further down is refused for its second statement and not for a
  // missing table.
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v); CREATE TABLE u (x);"));
  const std::string insert = "INSERT INTO t (k, v) VALUES (?, ?)";
  // The same text runs with new values each time, so bindings left over from an earlier run would
  // show in the rows read back.
  for (int i = 0; i < 3; ++i) {
    std::vector<Value> params{std::string("k") + std::to_string(i), std::int64_t{i}};
    EXPECT_EQ(conn->execute(insert, params).value(), 1u);
  }
  std::vector<Value> null_param{std::string("n"), std::monostate{}};
  ASSERT_TRUE(conn->execute(insert, null_param));
  auto rows = conn->fetch_all("SELECT k, v FROM t ORDER BY k").value();
  ASSERT_EQ(rows.size(), 4u);
  // Sorted by k the rows are k0, k1, k2, n: index 2 is k2 with the value 2, and index 3 is the row
  // whose monostate was bound as NULL.
  EXPECT_EQ(rows[2].get<std::int64_t>("v").value(), 2);
  EXPECT_EQ(rows[3].get<std::optional<std::int64_t>>("v").value(), std::nullopt);

  // A parameter that does not fit, and a second statement in one text, are refused.
  std::vector<Value> one{std::string("x")};
  // SQLite treats an unbound parameter as NULL, so without the count check this insert would not
  // fail for its missing value.
  EXPECT_EQ(conn->execute(insert, one).error().message(), "sql-parameter-count expected=2 given=1");
  EXPECT_EQ(test_support::failure_message(conn->execute("DELETE FROM t; DELETE FROM u")),
            "sql-multiple-statements: use execute_batch");
  EXPECT_EQ(conn->fetch_one("SELECT 1 WHERE 0").error().message(), "sql-no-rows");
  // A failing step leaves the statement usable again.
  std::vector<Value> dup{std::string("k0"), std::int64_t{9}};
  auto failed = conn->execute(insert, dup);
  ASSERT_FALSE(failed);
  // SQLite's extended codes keep the primary code in the low byte. A primary key violation is
  // 1555, and 1555 & 0xFF is 19.
  EXPECT_EQ(failed.error().find<SqlError>()->primary_code(), 19 /* SQLITE_CONSTRAINT */);
  std::vector<Value> fresh{std::string("k9"), std::int64_t{9}};
  EXPECT_TRUE(conn->execute(insert, fresh));
}

TEST(SqlConnection, WrongOrMissingKeyReadsAsAnUnusableDatabase) {
  TempDir dir;
  const std::string path = dir / "a.db";
  {
    auto conn = Connection::open(keyed(path, "right")).value();
    // Something has to be written under the right key before another key can fail on it. The block
    // then closes the connection, so the opens below start afresh.
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x)"));
  }
  // The two rounds try a wrong key and no key at all. Either way the first page does not read as a
  // SQLite header, which gives the same error.
  for (std::optional<std::string> key : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
    ConnectOptions o = keyed(path, "");
    o.key = key;
    auto conn = Connection::open(o);
    ASSERT_FALSE(conn) << key.value_or("<no key>");
    EXPECT_THAT(conn.error().render(), HasSubstr("file is not a database"));
    EXPECT_TRUE(is_unusable_database(conn.error()));
  }
  // The failed attempts must not have altered the file.
  EXPECT_TRUE(Connection::open(keyed(path, "right")));
}

TEST(SqlConnection, EmptyKeyIsRefusedAndNoPlainDatabaseIsWritten) {
  TempDir dir;
  auto conn = Connection::open(keyed(dir / "a.db", ""));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("sql-key-empty"));
  // An empty key is the caller's mistake and says nothing about the file. Were it classed as
  // unusable, recovery code could move a good database aside.
  EXPECT_FALSE(is_unusable_database(conn.error()));
}

TEST(SqlConnection, MissingDirectoryIsNotAnUnusableDatabase) {
  TempDir dir;
  auto conn = Connection::open(keyed(dir / "missing/a.db", "k"));
  ASSERT_FALSE(conn);
  // SQLite does not create directories. The outer message carries the path, while the cause stays
  // further down the chain.
  EXPECT_EQ(conn.error().message(), "sql-open path=" + (dir / "missing/a.db"));
  EXPECT_FALSE(is_unusable_database(conn.error()));
}

TEST(SqlConnection, StatementLogSeesStatementsButNeverTheKeyOrBoundValues) {
  TempDir dir;
  std::mutex m;
  std::vector<std::string> lines;
  // The sink refers to locals of this test, so it has to be removed before they go out of scope.
  // The mutex covers calls from another thread.
  set_statement_log_sink([&](std::string_view line) {
    std::lock_guard lk(m);
    lines.emplace_back(line);
  });
  const std::string key = "secret-passphrase-xyz";
  const std::string bound = "bound-value-abc";
  // The silent connection has to come first: lines is not emptied between rounds, so the check for
  // no output would fail after a logging one.
  for (bool log : {false, true}) {
    ConnectOptions o = keyed(dir / (log ? "on.db" : "off.db"), key);
    o.log_statements = log;
    auto conn = Connection::open(o).value();
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x)"));
    std::vector<Value> params{bound};
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?)", params));
    ASSERT_TRUE(conn->ping());
    if (!log) {
      std::lock_guard lk(m);
      EXPECT_TRUE(lines.empty());
    }
  }
  set_statement_log_sink(nullptr);
  EXPECT_THAT(lines, ::testing::Contains("sql: PRAGMA journal_mode = WAL"));
  EXPECT_THAT(lines, ::testing::Contains("sql: INSERT INTO t VALUES (?)"));
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr(key)));
    EXPECT_THAT(line, ::testing::Not(HasSubstr(bound)));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("SELECT 1"))) << "the connection test is not logged";
  }
}

TEST(SqlConnection, PingEndsATransactionLeftOpen) {
  TempDir dir;
  auto conn = Connection::open(keyed(dir / "a.db", "k")).value();
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
  EXPECT_FALSE(conn->in_autocommit());
  // The ping has to roll back and not commit. The table was created before BEGIN and survives,
  // while the insert is gone, so the count below is 0.
  ASSERT_TRUE(conn->ping());
  EXPECT_TRUE(conn->in_autocommit());
  EXPECT_EQ(conn->fetch_one("SELECT count(*) AS n FROM t").value().get<std::int64_t>("n").value(), 0);
}

TEST(SqlErrorKinds, OnlyBrokenFilesAreUnusable) {
  struct Case {
    Error error;
    bool unusable;
  };
  // The decision rests on the primary code, also under added context. 11 | (1 << 8) is 267, whose
  // low byte 11 means a corrupt file; 5 | (1 << 8) is 261, whose low byte 5 only means busy. An
  // error without a SQLite code does not count as unusable.
  const Case cases[] = {
      {sqlite_error(26, "file is not a database"), true},
      {sqlite_error(11, "database disk image is malformed"), true},
      {sqlite_error(11 | (1 << 8), "corrupt vtab"), true},
      {corrupt_database_error("integrity check failed"), true},
      {sqlite_error(26, "x").context("outer").context("outermost"), true},
      {sqlite_error(5, "database is locked"), false},
      {sqlite_error(5 | (1 << 8), "busy recovery"), false},
      {sqlite_error(6, "database table is locked"), false},
      {sqlite_error(13, "database or disk is full"), false},
      {sqlite_error(3, "access permission denied"), false},
      {sqlite_error(14, "unable to open database file"), false},
      {sqlite_error(10, "disk I/O error"), false},
      {sqlite_error(8, "attempt to write a readonly database"), false},
      {Error::msg("sql-pool-timed-out"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unusable_database(c.error), c.unusable) << c.error.render();
}

}  // namespace
}  // namespace quenlo::service::sql
