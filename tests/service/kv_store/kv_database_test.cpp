/*
 * Runs KvDatabase against real encrypted files in a temporary directory and checks when it
 * creates, reuses, sets aside or restores a database, and when a read needs no statement. The
 * first call to pool() does the opening, so a test arranges the stored key and the files before
 * that call. All KvDatabase values of one test share one secure storage and one path, which lets a
 * test act out a restart by closing the pool, storing another key and calling database() again.
 * Results are checked through the store, through the sqlcipher command line on the same file, and
 * through collected reports and statement lines.
 */
#include "service/kv_store/kv_database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/memory_secret_store.hpp"
#include "service/kv_store/kv_store.hpp"
#include "service/kv_store/read_cache.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/init.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "utils/memory.hpp"
#include "support/failure.hpp"

namespace quenlo::service::kv_store {
namespace {

namespace fs = std::filesystem;
using sql::encryption_key::DatabaseEncryptionKey;
using sql::encryption_key::kStoreKey;
using sql_test::sqlcipher_cli;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One call of the report callback. The id is copied into a string because the callback receives
// only a view of it.
struct Reported {
  std::string id;
  Error error;
};

struct KvDatabaseTest : ::testing::Test {
  sql_test::TestRuntime rt;
  sql_test::TempDir dir;
  // Held beside the storage built on it, so that a test can lock the keyring or look at its items
  // underneath SecureStorage.
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<secure_storage::SecureStorage> storage = std::make_shared<secure_storage::SecureStorage>(secrets);
  // Guards reports while the callback appends. The tests read the vector without it, after the run
  // that could report has returned.
  std::mutex m;
  std::vector<Reported> reports;
  std::string path;

  // Makes only the directory and leaves the database file to the first open. One test also calls
  // this by hand after removing the directory.
  void SetUp() override {
    fs::create_directories(dir.path() / "databases_sqlite");
    path = dir / "databases_sqlite/stores.db";
  }

  // Each call gives a separate value with its own pool over the same path and key storage. Nothing
  // is opened here. The callback captures the fixture, so the value must not outlive the test.
  KvDatabase database(bool logging = false) {
    return KvDatabase(path, logging,
                      {DatabaseEncryptionKey(), storage, [this](std::string_view id, const Error& e) {
                         std::lock_guard lk(m);
                         reports.push_back({std::string(id), e});
                         ignore_error(reports.back().error, "a test reads the reports it looks at");
                       }});
  }
  // Reads the key as it is stored now. There must be one already, either set by the test or made
  // by a first open.
  std::string passphrase() { return storage->get(kStoreKey).value().value(); }
  // Writes one row into a fresh database under `key` and closes it.
  void write_database_under(const std::string& key) {
    // The key has to be stored before the open, which would otherwise make a passphrase of its
    // own. A failing ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(storage->set(kStoreKey, key));
    KvDatabase db = database();
    KvStore t = db.table("old_rows").value();
    ASSERT_TRUE(rt.run(t.init_table()));
    ASSERT_TRUE(rt.run(t.set("k", std::string("old value"))));
    // Closing the last connection moves the write-ahead log into the main file, so the row is in
    // that file when the next value opens it.
    rt.run(rt.run(db.pool()).value().close());
  }
};

// The first round stores no key, so the open makes a passphrase of 64 characters. The second
// stores one of 12 characters, and the open must use it as it is.
TEST_F(KvDatabaseTest, FirstOpenMakesAnEncryptedDatabaseThatTheCliReadsOnlyWithTheKey) {
  // A passphrase with an apostrophe is one key, not SQL.
  for (std::string key : {std::string(), std::string("it's a 'key'")}) {
    if (!key.empty()) {
      // The first round's file is encrypted under another key. Left in place it would be set aside
      // and reported, and the check for empty reports would fail.
      fs::remove_all(dir.path() / "databases_sqlite");
      SetUp();
      ASSERT_TRUE(storage->set(kStoreKey, key));
    }
    KvDatabase db = database();
    auto pool = rt.run(db.pool());
    ASSERT_TRUE(pool) << pool.error().render();
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_TRUE(fs::exists(path));
    // Gives the command line a table name to find, which shows that the file was really decrypted.
    ASSERT_TRUE(rt.run(db.table("user_settings").value().init_table()));
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(passphrase().size(), key.empty() ? 64u : key.size());

    const std::string with_key =
        sqlcipher_cli(path, "PRAGMA key = " + sql_test::quoted(passphrase()) + ";\n.tables\n", dir);
    EXPECT_THAT(with_key, HasSubstr("user_settings"));
    // Without the key the encrypted header does not look like SQLite's, so the tool rejects the
    // file before it can list a table.
    const std::string without = sqlcipher_cli(path, ".tables\n", dir);
    EXPECT_THAT(without, HasSubstr("file is not a database"));
    EXPECT_THAT(without, ::testing::Not(HasSubstr("user_settings")));
  }
}

TEST_F(KvDatabaseTest, ConnectionSettingsAreThoseOfTheStoresDatabase) {
  KvDatabase db = database();
  sql::Pool pool = rt.run(db.pool()).value();
  // These settings belong to a connection, not to the file. They are therefore read through the
  // pool itself, as a command line session would show its own values.
  auto pragma = [&](const std::string& name) {
    return rt.run(pool.fetch_one("PRAGMA " + name)).value().at(0);
  };
  EXPECT_EQ(pragma("journal_mode"), sql::Value(std::string("wal")));
  EXPECT_EQ(pragma("foreign_keys"), sql::Value(std::int64_t{1}));
  EXPECT_EQ(pragma("synchronous"), sql::Value(std::int64_t{1}));  // NORMAL
  EXPECT_EQ(pragma("temp_store"), sql::Value(std::int64_t{2}));   // MEMORY
  // SQLite reads a negative cache size as KiB, so -8192 is 8 MiB. The mmap size below is in bytes:
  // 8388608 is 8 MiB too.
  EXPECT_EQ(pragma("cache_size"), sql::Value(std::int64_t{-8192}));
  EXPECT_EQ(pragma("mmap_size"), sql::Value(std::int64_t{8388608}));
  EXPECT_EQ(pool.connect_options().pragmas.front().first, "journal_mode") << "the key is not a pragma";
}

TEST_F(KvDatabaseTest, ConcurrentFirstUsesOpenTheDatabaseOnce) {
  KvDatabase db = database();
  std::vector<std::future<Result<sql::Pool>>> calls;
  // All six tasks are started before any result is awaited, so that they can meet while the open
  // is still under way.
  for (int i = 0; i < 6; ++i) calls.push_back(rt.start(db.pool()));
  std::vector<sql::Pool> pools;
  for (auto& c : calls) pools.push_back(c.get().value());
  // Equality here means the same pool, not the same path: the last check opens the same file
  // through another value and must get an unequal pool.
  for (const auto& p : pools) EXPECT_TRUE(p == pools[0]);
  EXPECT_EQ(pools[0].size(), 1u);
  EXPECT_TRUE(rt.run(database().pool()).value() != pools[0]) << "another value opens its own";
}

// The misfit goes to the report callback while the caller still gets a working pool: the open
// fails, the file is moved aside, and the second open creates a new one under the new key.
TEST_F(KvDatabaseTest, DatabaseUnderAnotherKeyIsSetAsideOnceAndAFreshOneOpens) {
  write_database_under("the old passphrase");
  ASSERT_TRUE(storage->set(kStoreKey, "the new passphrase"));

  KvDatabase db = database();
  auto pool = rt.run(db.pool());
  ASSERT_TRUE(pool) << pool.error().render();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "kv-store-sqlite-recreate-before-retry");
  EXPECT_EQ(reports[0].error.message(), "kv-store-sqlite-connect");
  EXPECT_THAT(reports[0].error.render(), HasSubstr("file is not a database"));

  // The fresh database is empty; the old one is kept aside, whole and readable.
  EXPECT_THAT(test_support::failure_text(rt.run(db.table("old_rows").value().has("k"))),
              HasSubstr("no such table: old_rows"));
  const auto copies = sql::init::blocking::set_aside_copies(path);
  ASSERT_EQ(copies.size(), 1u);
  // Values are stored as JSON text, so the row read from the copy still has its double quotes.
  EXPECT_THAT(sqlcipher_cli(copies[0], "PRAGMA key = 'the old passphrase';\nSELECT value FROM old_rows;\n", dir),
              HasSubstr("\"old value\""));
  // Later calls use the open pool: no second recreate.
  EXPECT_TRUE(rt.run(db.pool()).value() == *pool);
  EXPECT_EQ(reports.size(), 1u);
}

// Every start finds the file written under the other key and swaps the two. Start 0 sets a aside
// and creates b, start 1 sets b aside and brings a back, and so on up to start 4, which uses b.
TEST_F(KvDatabaseTest, AlternatingKeysNeverCostEitherDatabase) {
  write_database_under("key a");
  // More starts than copies are kept: each key must still find its rows.
  for (int start = 0; start < 5; ++start) {
    const std::string key = start % 2 == 0 ? "key b" : "key a";
    SCOPED_TRACE(key + ", start " + std::to_string(start));
    ASSERT_TRUE(storage->set(kStoreKey, key));
    KvDatabase db = database();
    KvStore t = db.table("old_rows").value();
    ::testing::internal::CaptureStderr();
    // The first operation opens the database, so the line about setting it aside is written during
    // this call. The capture has to begin before it and end right after.
    ASSERT_TRUE(rt.run(t.init_table()));
    const std::string written = ::testing::internal::GetCapturedStderr();
    // One line says so (SQLCipher's own lines may come before it).
    const auto at = written.find("database-set-aside ");
    ASSERT_NE(at, std::string::npos) << written;
    // Cuts out the one line from its marker up to the line break, leaving out whatever was written
    // before or after it.
    const std::string said = written.substr(at, written.find('\n', at) - at);
    EXPECT_THAT(said, ::testing::StartsWith("database-set-aside path=" + path + " copy=" + path + ".broken-"));
    // Key b has no earlier copy at the first start, so nothing can be restored and its row is
    // written here. Later starts must find the row instead.
    if (start == 0) {
      EXPECT_THAT(said, ::testing::Not(HasSubstr(" restored=")));
      ASSERT_TRUE(rt.run(t.set("k", std::string("value of key b"))));
    } else {
      EXPECT_THAT(said, HasSubstr(" restored=" + path + ".broken-"));
      const std::string expected = key == "key a" ? "old value" : "value of key b";
      EXPECT_EQ(rt.run(t.get<std::string>("k")).value(), std::optional<std::string>(expected));
    }
    // The next start moves this file, so the connection is closed first and the row is in the main
    // file by then.
    rt.run(rt.run(db.pool()).value().close());
  }
  EXPECT_EQ(reports.size(), 5u) << "each start reports the key that did not fit";
  // A restored copy becomes the database again and leaves the set. After five swaps only the file
  // of key a is still aside.
  EXPECT_EQ(sql::init::blocking::set_aside_copies(path).size(), 1u);
}

// A file that is no database under any key takes the same path as one under another key. The copy
// must hold the same 8192 bytes.
TEST_F(KvDatabaseTest, CorruptFileIsSetAside) {
  sql_test::write_file(path, std::string(8192, 'x'));
  KvDatabase db = database();
  ASSERT_TRUE(rt.run(db.pool()));
  ASSERT_EQ(reports.size(), 1u);
  const auto copies = sql::init::blocking::set_aside_copies(path);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(sql_test::read_file(copies[0]), std::string(8192, 'x'));
}

TEST_F(KvDatabaseTest, TransientFailureKeepsTheFilesAndTheNextCallTriesAgain) {
  // No directory yet: the open fails, and nothing is reported or set aside.
  fs::remove_all(dir.path() / "databases_sqlite");
  // The same value is used before and after the directory exists, so a failed open must not be
  // remembered as the final result.
  KvDatabase db = database();
  auto failed = rt.run(db.pool());
  ASSERT_FALSE(failed);
  // The caller gets this error directly. After a key misfit the same message goes to the callback
  // instead, because there the open is tried again on a fresh file.
  EXPECT_EQ(failed.error().message(), "kv-store-sqlite-connect");
  EXPECT_TRUE(reports.empty());

  fs::create_directories(dir.path() / "databases_sqlite");
  EXPECT_TRUE(rt.run(db.pool()));
  EXPECT_TRUE(reports.empty());
}

TEST_F(KvDatabaseTest, UnreadableKeyringFailsEveryCallAndTouchesNoFile) {
  secrets->set_locked(true);
  KvDatabase db = database();
  // Two rounds show that the failure repeats in full and that the first one leaves nothing behind
  // that changes the second.
  for (int i = 0; i < 2; ++i) {
    auto failed = rt.run(db.pool());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "kv-store-sqlite-encryption-key");
    // The chain runs from the outermost context inwards: entry 0 is the message checked above and
    // entry 1 is its cause.
    EXPECT_EQ(failed.error().chain()[1], "database-encryption-key-get-secure-storage");
    // A table operation passes the pool's error on unchanged.
    auto get = rt.run(db.table("user_settings").value().get<bool>("k"));
    EXPECT_EQ(get.error().chain(), failed.error().chain());
  }
  // The key is fetched before the file is touched, so a locked keyring can neither create a
  // database nor cause one to be set aside.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(secrets->items().empty()) << "no passphrase was made";

  secrets->set_locked(false);
  EXPECT_TRUE(rt.run(db.pool()));
}

TEST_F(KvDatabaseTest, FailedRecreateIsReportedEachTimeAndLeavesTheFiles) {
  // A name so long that its set-aside name exceeds the file-name limit.
  path = (dir.path() / "databases_sqlite" / std::string(230, 's')).string();
  sql_test::write_file(path, std::string(4096, 'x'));
  KvDatabase db = database();
  // The counter is also the expected number of reports: each call opens, reports the misfit and
  // then fails to move the file.
  for (size_t i = 1; i <= 2; ++i) {
    auto failed = rt.run(db.pool());
    ASSERT_FALSE(failed);
    // The last entry is the system's own reason, whose text differs between platforms, so anything
    // is accepted there.
    EXPECT_THAT(failed.error().chain(),
                ElementsAre("kv-store-sqlite-remove-files-before-retry",
                            "database-remove-file-error path=" + path, ::testing::_));
    EXPECT_EQ(reports.size(), i) << "the next call starts again from the open";
  }
  EXPECT_EQ(sql_test::read_file(path), std::string(4096, 'x'));
}

// The statement log's lines while it lives.
class StatementLog {
 public:
  // The sink is one for the whole process and holds a pointer to this object, so only one log can
  // be in use at a time.
  StatementLog() {
    sql::set_statement_log_sink([this](std::string_view line) {
      std::lock_guard lk(m_);
      lines_.emplace_back(line);
    });
  }
  // The destructor body runs before the members are destroyed, so the sink is gone before the
  // mutex and the vector it uses.
  ~StatementLog() { sql::set_statement_log_sink(nullptr); }
  // A copy would not receive lines, since the sink points at the original, and its destructor
  // would end the original's logging.
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  // Returns a copy made under the lock, so a caller can walk through it while statements are still
  // being logged.
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(KvDatabaseTest, StatementsAreLoggedOnlyAtTraceLevelAndNeverTheKey) {
  StatementLog log;
  KvDatabase quiet = database(false);
  ASSERT_TRUE(rt.run(quiet.table("a").value().init_table()));
  EXPECT_TRUE(log.lines().empty());
  rt.run(rt.run(quiet.pool()).value().close());

  KvDatabase loud = database(true);
  // The table already exists in the file from the quiet database, so no init_table is needed here.
  ASSERT_TRUE(rt.run(loud.table("a").value().set("k", std::string("v"))));
  const std::vector<std::string> lines = log.lines();
  // The integrity check belongs to the open, so finding it shows that the lines searched for the
  // passphrase below include those of the open.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("PRAGMA integrity_check")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("INSERT INTO \"a\"")));
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(passphrase())));
}

// Reads are answered from memory only while nobody has changed the file:
// this process through a store or past it, or another process.
TEST_F(KvDatabaseTest, ReadsComeFromMemoryUntilAnyoneChangesTheFile) {
  StatementLog log;
  // Counts both forms of read, the one by key and the one for the whole table. Other statements in
  // the log do not matter here.
  auto reads = [&] {
    const std::vector<std::string> lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("SELECT value FROM \"a\"") != std::string::npos ||
             l.find("SELECT key, value FROM \"a\"") != std::string::npos;
    });
  };
  KvDatabase db = database(true);
  KvStore t = db.table("a").value();
  ASSERT_TRUE(rt.run(t.init_table()));
  ASSERT_TRUE(rt.run(t.set("k", 1)));
  auto value = [&](const std::string& key) { return rt.run(t.get<int>(key)).value(); };
  auto entries = [&] { return rt.run(t.entries<int>()).value(); };
  using Entries = std::vector<std::pair<std::string, int>>;

  EXPECT_EQ(value("k"), 1);
  EXPECT_EQ(value("absent"), std::nullopt);
  EXPECT_EQ(entries(), (Entries{{"k", 1}}));
  // Three statements: one for k, one for the absent key and one for the entries. The repeats below
  // add none, so absence is remembered as well, and values() is answered from the rows that
  // entries() read.
  const auto first = reads();
  EXPECT_EQ(first, 3);
  EXPECT_EQ(value("k"), 1);
  EXPECT_EQ(value("absent"), std::nullopt);
  EXPECT_EQ(entries(), (Entries{{"k", 1}}));
  EXPECT_EQ(rt.run(t.values<int>()).value(), std::vector<int>{1});
  EXPECT_EQ(reads(), first) << "nothing changed: no statement";

  // Setting the key prints ok and a successful write prints nothing, so any further output means
  // that the command failed.
  const auto cli = [&](const std::string& sql) {
    EXPECT_EQ(sqlcipher_cli(path, "PRAGMA key = " + sql_test::quoted(passphrase()) + ";\n" + sql, dir), "ok\n");
  };
  // One change and what must be seen after it: the value of k and the whole table in its expected
  // order.
  struct Step {
    std::string what;
    std::function<void()> write;
    std::optional<int> k;
    Entries all;
  };
  // The steps build on each other, so their order matters. The row k is removed in the second step
  // and added again in the third, which puts it behind n in the expected entries.
  const std::vector<Step> steps{
      {"another process replaces and adds",
       [&] { cli("INSERT OR REPLACE INTO a VALUES ('k', '2'), ('n', '3');\n"); }, 2, {{"k", 2}, {"n", 3}}},
      {"another process removes", [&] { cli("DELETE FROM a WHERE key = 'k';\n"); }, std::nullopt, {{"n", 3}}},
      {"this process, past the store",
       [&] {
         // The text 4 is also the JSON form of the number, so the store can read a row written
         // past it.
         std::vector<sql::Value> params{std::string("k"), std::string("4")};
         ASSERT_TRUE(rt.run(rt.run(db.pool()).value().execute("INSERT INTO a VALUES (?, ?)", params)));
       },
       4, {{"n", 3}, {"k", 4}}},
      {"the store", [&] { ASSERT_TRUE(rt.run(t.set("k", 5))); }, 5, {{"n", 3}, {"k", 5}}},
      {"the store removes", [&] { ASSERT_TRUE(rt.run(t.remove("n"))); }, 5, {{"k", 5}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(value("k"), step.k);
    EXPECT_EQ(entries(), step.all);
    // The first reads after a change may go to the file, so the count is taken after them. Only
    // the repeated reads must add nothing.
    const auto after = reads();
    EXPECT_EQ(value("k"), step.k);
    EXPECT_EQ(entries(), step.all);
    EXPECT_EQ(reads(), after) << "read again without a change";
  }
}

// A large value (a licences text) is read from the file each time it is
// asked for instead of being kept; so are the rows of a table holding one.
TEST_F(KvDatabaseTest, LargeValuesAreNotKeptInMemory) {
  StatementLog log;
  auto reads = [&](std::string_view statement) {
    const std::vector<std::string> lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(statement) != std::string::npos; });
  };
  KvDatabase db = database(true);
  KvStore t = db.table("a").value();
  ASSERT_TRUE(rt.run(t.init_table()));
  const std::string large(kMaxKeptBytes, 'l');
  ASSERT_TRUE(rt.run(t.set("large", large)));
  ASSERT_TRUE(rt.run(t.set("small", std::string("s"))));
  // In three rounds the large value is read three times and the small one once, which makes 4
  // reads by key. The whole table holds the large value, so it is read all 3 times.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rt.run(t.get<std::string>("large")).value(), large);
    EXPECT_EQ(rt.run(t.get<std::string>("small")).value(), "s");
    EXPECT_EQ(rt.run(t.values<std::string>()).value().size(), 2u);
  }
  EXPECT_EQ(reads("SELECT value FROM \"a\""), 4) << "the large value each time, the small one once";
  EXPECT_EQ(reads("SELECT key, value FROM \"a\""), 3);
}

// A value of a megabyte or more lets go of the connection's page cache once
// written or read; what the table holds stays whole.
TEST_F(KvDatabaseTest, ALargeValueLetsGoOfThePageCacheAndStaysWhole) {
  StatementLog log;
  auto shrinks = [&] {
    const std::vector<std::string> lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("PRAGMA shrink_memory") != std::string::npos; });
  };
  KvDatabase db = database(true);
  KvStore t = db.table("a").value();
  ASSERT_TRUE(rt.run(t.init_table()));
  ASSERT_TRUE(rt.run(t.set("small", std::string("s"))));
  // Half of what the read cache keeps at most is small still.
  const std::string half(kMaxKeptBytes / 2, 'h');
  ASSERT_TRUE(rt.run(t.set("half", half)));
  // Large from the size the read cache no longer keeps.
  std::string first(kMaxKeptBytes, 'x');
  // Puts a letter at every 4099th byte: a at 0, r at 4099, i at 8198. Pieces that came back in the
  // wrong order would then differ, which a run of equal letters would hide.
  for (std::size_t i = 0; i < first.size(); i += 4099) first[i] = static_cast<char>('a' + i % 26);
  // Longer than the first and equal to it up to its end, so a replacement cut short at the old
  // length is noticed.
  const std::string second = first + "and more";
  // Taken after the small and half values are written, so only what follows is counted. Their
  // reads fall within the count and must not add to it.
  const auto before = shrinks();
  ASSERT_TRUE(rt.run(t.set("large", first)));
  EXPECT_EQ(rt.run(t.get<std::string>("large")).value(), first);
  ASSERT_TRUE(rt.run(t.set("large", second)));
  EXPECT_EQ(rt.run(t.get<std::string>("large")).value(), second);
  EXPECT_EQ(rt.run(t.get<std::string>("small")).value(), "s");
  EXPECT_EQ(rt.run(t.get<std::string>("half")).value(), half);
  // Two writes and two reads of the large value make 4.
  EXPECT_EQ(shrinks() - before, 4) << "after each write and read of the large value, never for the small ones";
}

}  // namespace
}  // namespace quenlo::service::kv_store
