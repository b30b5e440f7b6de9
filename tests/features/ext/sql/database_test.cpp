/*
 * Opens an encrypted SQLite database with its migrations and checks what lands in the file, in the
 * shared pool slot and in the error reports. The first opening leaves a passphrase in an in-memory
 * secret store, and later openings as well as the sqlcipher command line take it from there.
 * Checks go through the pool of an initialised `Database` or through `cli`, which reads the same
 * file from outside. Recoveries show up in `reports`, so a test can tell a plain opening from one
 * that set a file aside.
 */
#include "features/ext/sql/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "features/ext/sql/debug_traces/queries.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/init.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/command.hpp"
#include "support/failure.hpp"

namespace quenlo::features::ext::sql {
namespace {

namespace fs = std::filesystem;
namespace sq = service::sql;
using migrator::Migration;
using migrator::MigrationType;
using service::sql::encryption_key::DatabaseEncryptionKey;
using service::sql::encryption_key::kStoreKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The lower-case hex SHA-384 of a file, as the openssl tool gives it.
std::string openssl_sha384(const std::string& file) {
  // With -r the tool prints the digest first, then a space and the file name. The path sits in
  // single quotes and must not contain one itself.
  std::string out = test_support::run_command("openssl dgst -sha384 -r '" + file + "'").output;
  return out.substr(0, out.find(' '));
}

struct Reported {
  std::string id;
  Error error;
};

// The databases made here hold a callback that captures `this`, so they must not outlive the
// fixture. Several `Database` values in one test share the path and the stored passphrase, which
// is how a reopening is simulated.
struct ExtDatabaseTest : ::testing::Test {
  // One worker: tasks started one after the other begin in that order.
  sql_test::TestRuntime rt{1};
  sql_test::TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<service::secure_storage::SecureStorage> storage =
      std::make_shared<service::secure_storage::SecureStorage>(secrets);
  // Guards `reports` while an opening is running, since the callback may be called on the
  // runtime's worker. The tests read the list without the lock, after `rt.run` has returned.
  std::mutex m;
  std::vector<Reported> reports;
  std::string path;

  void SetUp() override {
    fs::create_directories(dir.path() / "databases_sqlite");
    path = dir / "databases_sqlite/extensions.db";
  }

  Database database(std::vector<Migration> list = migrations()) {
    return Database("extensions", path, false,
                    {DatabaseEncryptionKey(), storage,
                     [this](std::string_view id, const Error& e) {
                       std::lock_guard lk(m);
                       reports.push_back({std::string(id), e});
                     }},
                    std::move(list));
  }
  // The first value() unwraps the read and the second the stored entry, so this needs an unlocked
  // store and a database that was opened before.
  std::string passphrase() { return storage->get(kStoreKey).value().value(); }
  std::string cli(const std::string& script) {
    std::string out =
        sql_test::sqlcipher_cli(path, "PRAGMA key = " + sql_test::quoted(passphrase()) + ";\n" + script, dir);
    // The key pragma answers "ok".
    return out.starts_with("ok\n") ? out.substr(3) : out;
  }
  void exec(const Database& db, const std::string& sql) {
    // The inner run waits for the pool and the outer one for the batch. A failed ASSERT leaves
    // just this helper, and the calling test goes on.
    auto done = rt.run(rt.run(db.pool()).value().execute_batch(sql));
    ASSERT_TRUE(done) << done.error().render();
  }
  std::size_t trace_rows(const Database& db) {
    return static_cast<std::size_t>(rt.run(rt.run(db.pool()).value().fetch_one("SELECT count(*) AS n FROM debug_traces"))
                                        .value()
                                        .get<std::int64_t>("n")
                                        .value());
  }
  // A database opened once, holding one trace row, whose pool is closed again.
  Database opened_with_one_row() {
    // The pool is still open on return, and tests that reopen or replace the file close it
    // themselves. EXPECT is used because ASSERT returns without a value, which a function
    // returning a `Database` cannot do.
    Database db = database();
    auto opened = rt.run(db.initialise());
    EXPECT_TRUE(opened) << opened.error().render();
    exec(db, "INSERT INTO debug_traces VALUES ('t1', '2024-01-01 00:00:00.000', 'job', '/in', NULL, '{}')");
    return db;
  }
};

TEST_F(ExtDatabaseTest, PoolBeforeInitialisationNamesTheFile) {
  auto pool = rt.run(database().pool());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().render(), "sql-database-pool-not-initialized extensions");
}

// Once an opening is announced, nobody sees the database unopened: a pool
// asked for earlier is handed out when the opening ends, or its failure is.
TEST_F(ExtDatabaseTest, APoolAskedForBeforeAnAnnouncedOpeningWaitsForItsOutcome) {
  Database db = database();
  // The announcement must come before the pool request; without it the request would end with the
  // not-initialised error.
  db.expect_initialisation();
  auto early = rt.start(db.pool());
  ASSERT_TRUE(rt.run(db.initialise()));
  auto pool = early.get();
  ASSERT_TRUE(pool) << pool.error().render();
  EXPECT_TRUE(rt.run(pool->execute("INSERT INTO debug_traces VALUES ('t1', '2024-01-01 00:00:00.000', 'job', '/in', "
                                   "NULL, '{}')")));
  rt.run(pool->close());

  secrets->set_locked(true);
  Database locked = database();
  locked.expect_initialisation();
  auto waiting = rt.start(locked.pool());
  auto failed = rt.run(locked.initialise());
  ASSERT_FALSE(failed);
  auto refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), failed.error().chain());
  // An announced opening leaves its failure behind for later callers. Without an announcement, as
  // in APassphraseThatCannotBeHadTouchesNoFile, they get the plain not-initialised error.
  EXPECT_EQ(rt.run(locked.pool()).error().chain(), failed.error().chain()) << "later callers get the same answer";
}

TEST_F(ExtDatabaseTest, ConstructionResolvesUnderTheLocalDataDirectory) {
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto db = Database::create("extensions_v1", "info", {DatabaseEncryptionKey(), storage, nullptr});
  ASSERT_TRUE(db) << db.error().render();
  EXPECT_EQ(db->path(), (dir.path() / "com.quenlo/databases_sqlite/extensions_v1.db").string());
  EXPECT_EQ(db->file_name(), "extensions_v1");
  EXPECT_FALSE(db->statement_logging());
  EXPECT_TRUE(Database::create("x", "trace", {}).value().statement_logging());
  EXPECT_FALSE(fs::exists(db->path())) << "nothing is opened when the value is made";
}

TEST_F(ExtDatabaseTest, MigrationListMatchesTheScriptFiles) {
  const auto& list = migrations();
  ASSERT_EQ(list.size(), 4u);
  // The order matters: up and down scripts alternate, so an even index is an up script, and index
  // 2 is the up script of version 2.
  const std::string files[] = {"0001_create_jobs_history_table.up.sql", "0001_create_jobs_history_table.down.sql",
                               "0002_create_debug_traces_table.up.sql", "0002_create_debug_traces_table.down.sql"};
  const std::int64_t versions[] = {1, 1, 2, 2};
  const char* descriptions[] = {"create_jobs_history_table", "create_jobs_history_table_revert",
                                "create_debug_traces_table", "create_debug_traces_table_revert"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i]);
    const std::string file = std::string(EXT_SQL_MIGRATIONS_DIR) + "/" + files[i];
    // The text must match to the byte because the checksum covers it. Editing a script that was
    // already applied makes existing files fail with migration-applied-version-modified, and they
    // are then set aside and rebuilt empty.
    EXPECT_EQ(list[i].script, sql_test::read_file(file)) << "compiled in byte for byte";
    EXPECT_EQ(list[i].version, versions[i]);
    EXPECT_EQ(list[i].description, descriptions[i]);
    EXPECT_EQ(list[i].kind, i % 2 == 0 ? MigrationType::ReversibleUp : MigrationType::ReversibleDown);
    EXPECT_FALSE(list[i].no_tx);
    EXPECT_EQ(list[i].checksum, migrator::sha384(list[i].script));
  }
}

TEST_F(ExtDatabaseTest, FirstOpenBuildsTheSchemaAndTheBookkeepingRowsAndASecondOpenRunsNothing) {
  Database db = database();
  auto opened = rt.run(db.initialise());
  ASSERT_TRUE(opened) << opened.error().render();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_THAT(reports, IsEmpty());

  sq::Pool pool = rt.run(db.pool()).value();
  // SQLite takes a negative cache_size as KiB, so -1024 is 1 MiB for each connection, and ten
  // connections use up to about 10 MiB of page cache.
  EXPECT_EQ(pool.connect_options().pragmas,
            (std::vector<std::pair<std::string, std::string>>{{"foreign_keys", "ON"},
                                                                {"journal_mode", "WAL"},
                                                                {"synchronous", "NORMAL"},
                                                                {"cache_size", "-1024"}}));
  EXPECT_EQ(rt.run(pool.fetch_one("PRAGMA journal_mode")).value().at(0), sq::Value(std::string("wal")));
  // Up to ten connections, each with a small page cache.
  EXPECT_EQ(rt.run(pool.fetch_one("PRAGMA cache_size")).value().at(0), sq::Value(std::int64_t{-1024}));
  // NORMAL: a commit in WAL mode writes the log without waiting for the disk.
  EXPECT_EQ(rt.run(pool.fetch_one("PRAGMA synchronous")).value().at(0), sq::Value(std::int64_t{1}));

  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name;\n"),
            "idx_debug_traces_event_json_severity\n"
            "idx_debug_traces_event_json_type\n"
            "idx_debug_traces_extension_name\n"
            "idx_debug_traces_job_id\n"
            "idx_debug_traces_job_timestamp_id\n"
            "idx_debug_traces_timestamp\n"
            "idx_jobs_history_extension_name\n"
            "idx_jobs_history_media_type\n"
            "idx_jobs_history_status\n"
            "idx_jobs_history_time_finished\n"
            "idx_jobs_history_time_started\n");
  const std::string up1 = std::string(EXT_SQL_MIGRATIONS_DIR) + "/0001_create_jobs_history_table.up.sql";
  const std::string up2 = std::string(EXT_SQL_MIGRATIONS_DIR) + "/0002_create_debug_traces_table.up.sql";
  // Only the up scripts leave rows. The checksum is compared with openssl's digest, which does not
  // depend on the project's own hashing, and the execution time varies, so it is only held to be
  // non-negative.
  EXPECT_EQ(cli("SELECT version, description, success, lower(hex(checksum)), execution_time >= 0 FROM _migrations "
                "ORDER BY version;\n"),
            "1|create_jobs_history_table|1|" + openssl_sha384(up1) + "|1\n" + "2|create_debug_traces_table|1|" +
                openssl_sha384(up2) + "|1\n");
  EXPECT_THAT(cli("SELECT sql FROM sqlite_master WHERE name = 'debug_traces';\n"), HasSubstr("event JSON NOT NULL"));

  exec(db, "INSERT INTO debug_traces VALUES ('t1', '2024-01-01 00:00:00.000', 'job', '/in', NULL, '{}')");
  // Install time and duration would change if a script ran again, so this text is the proof for
  // the second opening.
  const std::string installed = cli("SELECT installed_on, execution_time FROM _migrations ORDER BY version;\n");

  // Another value of the same database: no script runs, the rows stay, and the
  // new pool replaces the one it finds in the shared slot.
  Database again = db;
  ASSERT_TRUE(rt.run(again.initialise()));
  EXPECT_TRUE(pool.is_closed()) << "the replaced pool is closed";
  // `db` was not reopened itself; it sees the new pool because the copy shares its slot.
  EXPECT_FALSE(rt.run(db.pool()).value() == pool);
  EXPECT_EQ(trace_rows(db), 1u);
  EXPECT_EQ(cli("SELECT installed_on, execution_time FROM _migrations ORDER BY version;\n"), installed);
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_THAT(sq::init::blocking::set_aside_copies(path), IsEmpty());
}

// Each case leaves a database that the next open refuses; the open is then
// reported once, the files are set aside and an empty database is built.
TEST_F(ExtDatabaseTest, AnUnusableFileOrAMismatchedSchemaIsSetAsideOnceAndRebuilt) {
  struct Case {
    std::string name;
    std::function<void(ExtDatabaseTest&, Database&)> spoil;
    std::vector<Migration> list = migrations();
    std::string cause;
  };
  std::vector<Migration> changed = migrations();
  // A trailing space leaves the SQL's meaning alone but changes its SHA-384, so this case needs no
  // spoiling of the file.
  changed[0] = Migration::make(1, changed[0].description, MigrationType::ReversibleUp, changed[0].script + " ");
  const Case cases[] = {
      {"changed script", [](ExtDatabaseTest&, Database&) {}, changed, "migration-applied-version-modified version=1"},
      {"half-applied version",
       [](ExtDatabaseTest& t, Database& db) { t.exec(db, "UPDATE _migrations SET success = false WHERE version = 2"); },
       migrations(), "migration-partially-applied version=2"},
      {"unknown applied version",
       [](ExtDatabaseTest& t, Database& db) {
         t.exec(db,
                "INSERT INTO _migrations (version, description, success, checksum, execution_time) "
                "VALUES (3, 'later', true, x'00', 1)");
       },
       migrations(), "migration-applied-version-missing version=3"},
      {"not a database",
       [](ExtDatabaseTest& t, Database& db) {
         // The pool is closed and the -wal and -shm files are removed before the overwrite, so
         // SQLite finds nothing but the 8192 junk bytes. `fs::remove` does not fail on a file that
         // closing has already deleted.
         t.rt.run(t.rt.run(db.pool()).value().close());
         for (const char* suffix : {"-wal", "-shm"}) fs::remove(t.path + suffix);
         sql_test::write_file(t.path, std::string(8192, '\x5a'));
       },
       migrations(), "file is not a database"},
      {"another passphrase",
       [](ExtDatabaseTest& t, Database&) { ASSERT_TRUE(t.storage->set(kStoreKey, "a passphrase made later")); },
       migrations(), "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies set aside by the case before would spoil the count of one below, so the directory
    // starts empty. Removing the key as well makes the first opening store a new passphrase.
    fs::remove_all(dir.path() / "databases_sqlite");
    SetUp();
    reports.clear();
    ASSERT_TRUE(storage->remove(kStoreKey));
    Database first = opened_with_one_row();
    c.spoil(*this, first);
    // In the junk-file case this is the second close, and the pool has to accept that.
    rt.run(rt.run(first.pool()).value().close());

    Database db = database(c.list);
    auto opened = rt.run(db.initialise());
    ASSERT_TRUE(opened) << opened.error().render();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, "sql-database-init-recreate-before-retry");
    // A wrong passphrase and junk bytes end in the same SQLite message, since neither decrypts to
    // a valid first page.
    EXPECT_THAT(reports[0].error.render(), HasSubstr(c.cause));
    EXPECT_EQ(sq::init::blocking::set_aside_copies(path).size(), 1u);
    EXPECT_EQ(trace_rows(db), 0u) << "the rebuilt database is empty";
    EXPECT_THAT(cli("SELECT count(*) FROM _migrations WHERE success;\n"), "2\n");
    rt.run(rt.run(db.pool()).value().close());
  }
}

TEST_F(ExtDatabaseTest, AScriptThatAlwaysFailsEndsWithOneRetryAndAnEmptySlot) {
  std::vector<Migration> list = migrations();
  // The unfinished statement fails on the rebuilt file as well, so the retry cannot succeed.
  list.push_back(Migration::make(3, "broken", MigrationType::ReversibleUp, "CREATE TABLE broken ("));
  Database db = database(list);
  auto opened = rt.run(db.initialise());
  ASSERT_FALSE(opened);
  const auto chain = opened.error().chain();
  ASSERT_GE(chain.size(), 4u);
  EXPECT_THAT(
      std::vector<std::string>(chain.begin(), chain.begin() + 4),
      ElementsAre("ext-init-database", "sql-database-init-retry-failed extensions",
                  "sql-database-init-apply-migrations-failed extensions", "db-init-apply-migrations-new-migrator-run"));
  // Two openings failed but one report is sent: the first failure goes to the callback before the
  // retry, the second is the returned error.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0].error.render(), HasSubstr("migration-apply-failed version=3 description=broken"));
  EXPECT_EQ(sq::init::blocking::set_aside_copies(path).size(), 1u);
  EXPECT_EQ(rt.run(db.pool()).error().render(), "sql-database-pool-not-initialized extensions");
  // Versions 1 and 2 were committed; the failed script left no row behind.
  EXPECT_EQ(cli("SELECT version FROM _migrations ORDER BY version;\n"), "1\n2\n");
}

TEST_F(ExtDatabaseTest, APassphraseThatCannotBeHadTouchesNoFile) {
  Database first = opened_with_one_row();
  rt.run(rt.run(first.pool()).value().close());
  // A missing key says nothing about the file. If it were handled like a damaged one, a good
  // database would be replaced by an empty one.
  secrets->set_locked(true);
  Database db = database();
  auto opened = rt.run(db.initialise());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain()[0], "ext-init-database");
  EXPECT_EQ(opened.error().chain()[1], "sql-database-init-encryption-key");
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_THAT(sq::init::blocking::set_aside_copies(path), IsEmpty());
  EXPECT_EQ(test_support::failure_message(rt.run(db.pool())), "sql-database-pool-not-initialized extensions");
  secrets->set_locked(false);
  EXPECT_EQ(cli("SELECT count(*) FROM debug_traces;\n"), "1\n");
}

TEST_F(ExtDatabaseTest, RowsReadBackWithNullsAsAbsentAndJobIdsNewestFirst) {
  Database db = opened_with_one_row();
  // The insert is by position: the JSON text is the table's second column, yet the second-last
  // field of `JobEntity`, so `from_row` has to find columns by name.
  exec(db,
       "INSERT INTO jobs_history VALUES ('j1', '{\"a\":1}', NULL, '2024-01-01 10:00:00.000', "
       "'2024-01-01 10:00:01.000', 'completed', NULL, 'video', 'video', '/in.mp4', 42, NULL, NULL)");
  auto row = rt.run(rt.run(db.pool()).value().fetch_one("SELECT * FROM jobs_history")).value();
  EXPECT_EQ(JobEntity::from_row(row).value(),
            (JobEntity{"j1", "2024-01-01 10:00:00.000", "2024-01-01 10:00:01.000", "completed", std::nullopt, "video",
                       "video", "/in.mp4", 42, std::nullopt, std::nullopt, "{\"a\":1}", std::nullopt}));
  // An INTEGER column in SQLite still stores text that is not a number, as TEXT. Reading must then
  // fail and not yield 0 or an absent value.
  exec(db, "UPDATE jobs_history SET input_file_size_bytes = 'forty-two'");
  row = rt.run(rt.run(db.pool()).value().fetch_one("SELECT * FROM jobs_history")).value();
  EXPECT_EQ(test_support::failure_message(JobEntity::from_row(row)),
            "sql-column-type-mismatch name=input_file_size_bytes expected=INTEGER found=TEXT")
      << "an integer field takes only a stored integer";

  exec(db, "DELETE FROM debug_traces");
  EXPECT_THAT(rt.run(debug_traces::get_job_ids(db)).value(), IsEmpty());
  // Job A has rows at second 2 and second 9 and is listed with 2, its earliest, so it comes after
  // B at 5. Ordering by the latest row would put A first.
  exec(db,
       "INSERT INTO debug_traces VALUES "
       "('a1', '2024-01-01 00:00:02.000', 'A', '/a', NULL, '{}'),"
       "('a2', '2024-01-01 00:00:09.000', 'A', '/a', NULL, '{}'),"
       "('b1', '2024-01-01 00:00:05.000', 'B', '/b', 'ext', '{}'),"
       "('c1', '2024-01-01 00:00:01.000', 'C', '/c', NULL, '{}')");
  using debug_traces::JobInfo;
  EXPECT_THAT(rt.run(debug_traces::get_job_ids(db)).value(),
              ElementsAre(JobInfo{"B", "/b", "2024-01-01 00:00:05.000"}, JobInfo{"A", "/a", "2024-01-01 00:00:02.000"},
                          JobInfo{"C", "/c", "2024-01-01 00:00:01.000"}));
  auto not_open = rt.run(debug_traces::get_job_ids(database()));
  ASSERT_FALSE(not_open);
  EXPECT_THAT(not_open.error().chain(), ElementsAre("debug-trace-get-job-ids", "debug-trace-get-job-ids-pool",
                                                    "sql-database-pool-not-initialized extensions"));
}

}  // namespace
}  // namespace quenlo::features::ext::sql
