/*
 * Covers getting an unusable database out of the way without losing it. Its files are renamed
 * together under one time stamp, old copies are pruned, and a copy that the current key opens is
 * brought back before the open is tried again. Copies count as the same database when the salt in
 * their first bytes agrees. Most tests call the blocking functions directly with a fixed time, so
 * that names can be predicted; the last group runs the whole recovery on a runtime with scripted
 * answers.
 */
#include "service/sql/init.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "service/sql/connection.hpp"
#include "service/sql/support/sql_test_support.hpp"

namespace quenlo::service::sql::init {
namespace {

namespace fs = std::filesystem;
using sql_test::read_file;
using sql_test::TempDir;
using sql_test::write_file;

// A fixed time makes the copy names predictable; the stamp in them is this moment in UTC with six
// digits for the fraction.
const auto t0 = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z

TEST(SetAsideDatabaseFiles, MovesThePresentFilesTogetherUnderOneStamp) {
  struct Case {
    std::vector<std::string> present;
  };
  // The last rows are a journal without its database and no files at all. Both have to succeed,
  // and the last must not create anything.
  const Case cases[] = {{{"", "-wal", "-shm", "-journal"}}, {{"", "-wal", "-shm"}}, {{""}}, {{"-journal"}}, {{}}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string db = dir / "s.db";
    for (const auto& suffix : c.present) write_file(db + suffix, "content" + suffix);
    ASSERT_TRUE(blocking::remove_database_files(db, t0)) << ::testing::PrintToString(c.present);
    // The companion suffix comes after the stamp. SQLite finds a write-ahead log by adding "-wal"
    // to the database's path, so a copy opened later still finds its own.
    const std::string base = db + ".broken-20231114T221320.000000Z";
    for (std::string suffix : {"", "-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(fs::exists(db + suffix)) << suffix;
      const bool was = std::find(c.present.begin(), c.present.end(), suffix) != c.present.end();
      EXPECT_EQ(fs::exists(base + suffix), was) << suffix;
      if (was) {
        EXPECT_EQ(read_file(base + suffix), "content" + suffix);
      }
    }
  }
}

// A salt: the first bytes of a database file.
std::string salt(char c) { return std::string(kSaltSize, c); }

TEST(SetAsideDatabaseFiles, KeepsOnlyTheNewestCopiesOfOneDatabase) {
  TempDir dir;
  const std::string db = dir / "s.db";
  // A copy in the same directory that belongs to another database name. Pruning must go by the
  // full name and leave it alone.
  write_file(dir / "other.db.broken-20000101T000000.000000Z", "not ours");
  for (int i = 0; i < 5; ++i) {
    // All five generations share one salt, so they count as copies of the same database and the
    // older ones may be pruned.
    write_file(db, salt('s') + "generation " + std::to_string(i));
    write_file(db + "-wal", "wal " + std::to_string(i));
    // The same second twice: the copies still get names of their own.
    ASSERT_TRUE(blocking::remove_database_files(db, t0 + std::chrono::seconds(i / 2)));
  }
  const auto copies = blocking::set_aside_copies(db);
  ASSERT_EQ(copies.size(), kKeptSetAsideCopies);
  // The list runs from oldest to newest. Of the generations 0 to 4 the last three are left, so
  // index 0 holds generation 2 and index 2 holds generation 4.
  EXPECT_EQ(read_file(copies[0]), salt('s') + "generation 2");
  EXPECT_EQ(read_file(copies[2]), salt('s') + "generation 4");
  EXPECT_EQ(read_file(copies[2] + "-wal"), "wal 4");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().filename().string().starts_with("s.db");
  // Each remaining copy is a database and its write-ahead log, which makes six files for three
  // copies.
  EXPECT_EQ(files, 2 * kKeptSetAsideCopies) << "older copies go with their companions";
  EXPECT_TRUE(fs::exists(dir / "other.db.broken-20000101T000000.000000Z"));
}

TEST(SetAsideDatabaseFiles, ACopyOfADatabaseNoNewerCopyContinuesIsKept) {
  struct Case {
    std::string salts;  // one letter per database set aside, oldest first
    std::string kept;   // the letters of the copies left, oldest first
  };
  // Above three copies, the oldest one that has a newer copy with the same salt goes, until three
  // are left or none qualifies. With "ABBBB" the fourth file gives ABBB; A has no successor, so
  // the oldest B goes and ABB is left. The fifth repeats this.
  const Case cases[] = {
      {"ABCDE", "ABCDE"},     // five databases: nothing is pruned
      {"ABABAB", "BAB"},      // alternating keys: the newest copy of each stays
      {"ABBBB", "ABB"},       // one old database among copies of another
      {"AAAAB", "AAB"},       // a new database pushes out an old copy of another
      {"ABBBBA", "BBA"},      // A's older copy is continued by its newest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salts);
    TempDir dir;
    const std::string db = dir / "s.db";
    for (std::size_t i = 0; i < c.salts.size(); ++i) {
      // The index makes each content different, so two copies can be matched only by their salt.
      write_file(db, salt(c.salts[i]) + std::to_string(i));
      ASSERT_TRUE(blocking::remove_database_files(db, t0 + std::chrono::seconds(i)));
    }
    std::string kept;
    // The first byte of a copy is the first byte of its salt, which is the letter from the case.
    for (const auto& copy : blocking::set_aside_copies(db)) kept += read_file(copy).front();
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(SetAsideDatabaseFiles, AFileThatCannotMoveLeavesTheDatabaseWhole) {
  TempDir dir;
  // Long enough that only the "-journal" copy's name exceeds the file-name limit.
  const std::string db = dir / (std::string(220, 'd'));
  // The stamp adds 31 characters. 220 + 31 is 251, so the "-wal" copy has a name of 255, just
  // within the usual limit, while "-journal" would need 259.
  for (std::string suffix : {"", "-wal", "-journal"}) write_file(db + suffix, "x" + suffix);
  auto r = blocking::remove_database_files(db, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database-remove-file-error path=" + db + "-journal");
  EXPECT_EQ(r.error().depth(), 2u) << "the system's error is the cause";
  // Files already moved when one fails have to be put back. A database parted from its journal
  // could not recover an interrupted transaction.
  for (std::string suffix : {"", "-wal", "-journal"}) EXPECT_EQ(read_file(db + suffix), "x" + suffix);
  EXPECT_TRUE(blocking::set_aside_copies(db).empty());
}

TEST(SetAsideDatabaseFiles, RunsOnTheBlockingPool) {
  sql_test::TestRuntime rt;
  TempDir dir;
  write_file(dir / "s.db", "x");
  // No time is passed here, so the copy's name is not known and only the number of copies is
  // checked.
  ASSERT_TRUE(rt.run(remove_database_files(dir / "s.db")));
  EXPECT_FALSE(fs::exists(dir / "s.db"));
  EXPECT_EQ(blocking::set_aside_copies(dir / "s.db").size(), 1u);
}

// A database under `key` holding one row that names it.
void make_database(const std::string& path, const std::string& key, const std::string& name, int rows = 1) {
  ConnectOptions options;
  options.path = path;
  options.key = key;
  options.pragmas = {{"journal_mode", "WAL"}};
  auto connection = Connection::open(options);
  // A failed ASSERT only leaves this helper; the calling test goes on after recording the failure.
  ASSERT_TRUE(connection) << connection.error().render();
  ASSERT_TRUE((*connection)->execute_batch("CREATE TABLE t(name TEXT, pad BLOB)"));
  // Each row carries 2000 bytes of padding, so 20 rows need about ten pages of 4096 bytes. The
  // test that damages a page in the middle needs that size.
  for (int i = 0; i < rows; ++i)
    ASSERT_TRUE((*connection)->execute_batch("INSERT INTO t VALUES('" + name + "', zeroblob(2000))"));
}

// The name the database holds, read with `key`; empty when it does not open.
std::string name_in(const std::string& path, const std::string& key) {
  ConnectOptions options;
  options.path = path;
  // Looking into a path must not create a database there, or a missing file would turn into an
  // empty one.
  options.create_if_missing = false;
  options.key = key;
  auto connection = Connection::open(options);
  if (!connection) return {};
  auto row = (*connection)->fetch_one("SELECT name FROM t LIMIT 1");
  return row ? row->get<std::string>(std::size_t{0}).value_or("") : std::string();
}

TEST(SetAsideDatabaseFiles, EachKeyGetsItsOwnDatabaseBack) {
  TempDir dir;
  const std::string db = dir / "s.db";
  make_database(db, "key a", "a");
  // A start under key b: a's database goes aside, and nothing b opens is there.
  const SetAside first = blocking::set_aside(db, "key b", t0).value();
  EXPECT_TRUE(first.restored.empty());
  EXPECT_FALSE(fs::exists(db));
  // The copy still opens with its own key, so setting it aside left its content intact.
  EXPECT_EQ(name_in(first.copy, "key a"), "a");
  make_database(db, "key b", "b");

  // Key a again: b's database goes aside and a's comes back; then the other way.
  const SetAside second = blocking::set_aside(db, "key a", t0 + std::chrono::seconds(1)).value();
  // Restoring renames the copy back, so its path leaves the list of copies.
  EXPECT_EQ(second.restored, first.copy);
  EXPECT_EQ(name_in(db, "key a"), "a");
  const SetAside third = blocking::set_aside(db, "key b", t0 + std::chrono::seconds(2)).value();
  EXPECT_EQ(third.restored, second.copy);
  EXPECT_EQ(name_in(db, "key b"), "b");
  // Each restore uses up the copy made one step before. What is left is the one from the last
  // step, which holds a's database.
  EXPECT_EQ(blocking::set_aside_copies(db), std::vector<std::string>{third.copy});
}

TEST(SetAsideDatabaseFiles, OnlyTheNewestCopyTheKeyOpensWholeComesBack) {
  TempDir dir;
  const std::string db = dir / "s.db";
  auto aside = [&](int second) {
    ASSERT_TRUE(blocking::remove_database_files(db, t0 + std::chrono::seconds(second)));
  };
  make_database(db, "key", "older");
  aside(0);
  make_database(db, "key", "newer");
  aside(1);
  make_database(db, "other key", "other");
  aside(2);
  // Encrypted pages that no longer match their checksums.
  make_database(db, "key", "damaged", 20);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 20580 lies in the sixth page, past the ones read on opening. The file still opens
    // with the key, and only a check of the whole content finds the damage.
    f.seekp(5 * 4096 + 100);
    f << std::string(64, '!');
  }
  aside(3);
  write_file(db, salt('g') + std::string(8192, 'x'));
  aside(4);
  write_file(db, "the live file");

  const SetAside done = blocking::set_aside(db, "key", t0 + std::chrono::seconds(5)).value();
  // The search runs from the newest copy back: the garbage, the damaged one and the one under the
  // other key are passed over, and "newer" is the first that opens whole. "older" would open too
  // but comes later.
  EXPECT_EQ(name_in(db, "key"), "newer");
  EXPECT_EQ(blocking::set_aside_copies(db).size(), 5u) << "the older one, the others' copies and the live file";
  EXPECT_EQ(read_file(done.copy), "the live file");
  // The copy from second 1 was brought back, so the list holds seconds 0, 2, 3, 4 and 5, and index
  // 2 is the damaged one. A failed check leaves the file in place.
  EXPECT_FALSE(blocking::opens_whole(blocking::set_aside_copies(db)[2], "key")) << "the damaged one";
}

// What one open of the scripted database answers, in turn.
struct Script {
  std::deque<Result<void>> answers;
  int opens = 0;
  int releases = 0;
  std::vector<std::string> reports;
};

// The script comes by value, so the coroutine frame shares ownership and cannot be left with a
// dangling reference. Each open takes one answer, and a case has to supply as many as there will
// be opens.
runtime::Task<Result<void>> answer(std::shared_ptr<Script> script) {
  ++script->opens;
  Result<void> next = std::move(script->answers.front());
  script->answers.pop_front();
  co_return next;
}

runtime::Task<void> release(std::shared_ptr<Script> script) {
  ++script->releases;
  co_return;
}

// Only the answers are scripted. The real classification decides between corrupt and busy, and the
// files in the directory are really moved, with the same key that the test uses for its earlier
// copy.
Recovery scripted(const std::string& db, std::shared_ptr<Script> script) {
  return Recovery{
      .path = db,
      .key = "key",
      .open = [script] { return answer(script); },
      .unusable = [](const Error& e) { return is_unusable_database(e); },
      .report = [script](const Error& e) { script->reports.push_back(e.render()); },
      .release = [script] { return release(script); },
      .set_aside_context = "ctx-set-aside",
      .retry_context = "ctx-retry",
  };
}

TEST(OpenOrSetAside, SetsAsideOnlyWhatCannotBeUsedAndSaysWhere) {
  const Result<void> ok;
  const Result<void> corrupt = std::unexpected(corrupt_database_error("damaged"));
  const Result<void> busy = std::unexpected(sqlite_error(5, "busy"));
  struct Case {
    std::string name;
    bool earlier_copy;  // a set-aside copy that the key opens
    std::vector<Result<void>> answers;
    std::string outcome;  // "ok" or the error's chain, joined by " / "
    int reports;
    std::vector<bool> lines;  // one per line on standard error: whether it names a restored copy
  };
  // Corrupt leads to setting aside and another open; busy ends the attempt and leaves the files in
  // place. In "earlier copy fails too" the live file goes aside and the earlier copy comes back,
  // then that copy fails and goes aside as well. It must not be restored a second time, so the
  // third open starts from nothing. The problem is reported once, however many moves follow.
  const std::vector<Case> cases = {
      {"opens", false, {ok}, "ok", 0, {}},
      {"may pass", false, {busy}, "(code: 5) busy", 0, {}},
      {"made again", false, {corrupt, ok}, "ok", 1, {false}},
      {"earlier copy back", true, {corrupt, ok}, "ok", 1, {true}},
      {"earlier copy fails too", true, {corrupt, corrupt, ok}, "ok", 1, {true, false}},
      {"earlier copy may pass", true, {corrupt, busy}, "ctx-retry / (code: 5) busy", 1, {true}},
      {"second open fails", false, {corrupt, corrupt}, "ctx-retry / damaged", 1, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql_test::TestRuntime rt;
    TempDir dir;
    const std::string db = dir / "s.db";
    if (c.earlier_copy) {
      // Made with the key that the recovery uses, so this copy qualifies for being brought back.
      make_database(db, "key", "earlier");
      ASSERT_TRUE(blocking::remove_database_files(db, t0));
    }
    // No key opens this content, so once set aside it cannot be mistaken for a copy worth
    // restoring.
    write_file(db, salt('l') + "live");
    auto script = std::make_shared<Script>();
    script->answers.assign(c.answers.begin(), c.answers.end());

    ::testing::internal::CaptureStderr();
    const Result<void> r = rt.run(open_or_set_aside(scripted(db, script)));
    const std::string written = ::testing::internal::GetCapturedStderr();

    std::string outcome = "ok";
    if (!r) {
      outcome.clear();
      for (const auto& part : r.error().chain()) outcome += (outcome.empty() ? "" : " / ") + part;
    }
    EXPECT_EQ(outcome, c.outcome);
    // Every scripted answer has to be used: fewer opens would mean that the recovery gave up
    // early.
    EXPECT_EQ(script->opens, static_cast<int>(c.answers.size()));
    EXPECT_EQ(script->reports.size(), static_cast<std::size_t>(c.reports));
    // One release is expected for each set-aside, and none when the files stay where they are.
    EXPECT_EQ(script->releases, static_cast<int>(c.lines.size()));
    std::vector<bool> lines;
    // Takes the output line by line, from one newline to the next. Text after the last newline is
    // not looked at.
    for (std::size_t at = 0, nl; (nl = written.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = written.substr(at, nl - at);
      EXPECT_TRUE(line.starts_with("database-set-aside path=" + db + " copy=" + db + ".broken-")) << line;
      lines.push_back(line.find(" restored=" + db + ".broken-") != std::string::npos);
    }
    EXPECT_EQ(lines, c.lines) << written;
    // Nothing is lost: the live file is in a copy unless it never moved.
    std::size_t live_copies = 0;
    for (const auto& copy : blocking::set_aside_copies(db)) live_copies += read_file(copy) == salt('l') + "live";
    // Exactly one place may hold the live content: 0 + 1 when the open succeeded or was merely
    // busy, 1 + 0 once it was set aside.
    EXPECT_EQ(live_copies + (read_file(db) == salt('l') + "live"), 1u);
  }
}

}  // namespace
}  // namespace quenlo::service::sql::init
