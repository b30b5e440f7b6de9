#include "service/sql/init.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/sql/support/sql_test_support.hpp"

namespace quenlo::service::sql::init {
namespace {

namespace fs = std::filesystem;
using sql_test::read_file;
using sql_test::TempDir;
using sql_test::write_file;

const auto t0 = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z

TEST(SetAsideDatabaseFiles, MovesThePresentFilesTogetherUnderOneStamp) {
  struct Case {
    std::vector<std::string> present;
  };
  const Case cases[] = {{{"", "-wal", "-shm", "-journal"}}, {{"", "-wal", "-shm"}}, {{""}}, {{"-journal"}}, {{}}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string db = dir / "s.db";
    for (const auto& suffix : c.present) write_file(db + suffix, "content" + suffix);
    ASSERT_TRUE(blocking::remove_database_files(db, t0)) << ::testing::PrintToString(c.present);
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

TEST(SetAsideDatabaseFiles, KeepsOnlyTheNewestCopies) {
  TempDir dir;
  const std::string db = dir / "s.db";
  write_file(dir / "other.db.broken-20000101T000000.000000Z", "not ours");
  for (int i = 0; i < 5; ++i) {
    write_file(db, "generation " + std::to_string(i));
    write_file(db + "-wal", "wal " + std::to_string(i));
    // The same second twice: the copies still get names of their own.
    ASSERT_TRUE(blocking::remove_database_files(db, t0 + std::chrono::seconds(i / 2)));
  }
  const auto copies = blocking::set_aside_copies(db);
  ASSERT_EQ(copies.size(), kKeptSetAsideCopies);
  EXPECT_EQ(read_file(copies[0]), "generation 2");
  EXPECT_EQ(read_file(copies[2]), "generation 4");
  EXPECT_EQ(read_file(copies[2] + "-wal"), "wal 4");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().filename().string().starts_with("s.db");
  EXPECT_EQ(files, 2 * kKeptSetAsideCopies) << "older copies go with their companions";
  EXPECT_TRUE(fs::exists(dir / "other.db.broken-20000101T000000.000000Z"));
}

TEST(SetAsideDatabaseFiles, AFileThatCannotMoveLeavesTheDatabaseWhole) {
  TempDir dir;
  // Long enough that only the "-journal" copy's name exceeds the file-name limit.
  const std::string db = dir / (std::string(220, 'd'));
  for (std::string suffix : {"", "-wal", "-journal"}) write_file(db + suffix, "x" + suffix);
  auto r = blocking::remove_database_files(db, t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database-remove-file-error path=" + db + "-journal");
  EXPECT_EQ(r.error().depth(), 2u) << "the system's error is the cause";
  for (std::string suffix : {"", "-wal", "-journal"}) EXPECT_EQ(read_file(db + suffix), "x" + suffix);
  EXPECT_TRUE(blocking::set_aside_copies(db).empty());
}

TEST(SetAsideDatabaseFiles, RunsOnTheBlockingPool) {
  sql_test::TestRuntime rt;
  TempDir dir;
  write_file(dir / "s.db", "x");
  ASSERT_TRUE(rt.run(remove_database_files(dir / "s.db")));
  EXPECT_FALSE(fs::exists(dir / "s.db"));
  EXPECT_EQ(blocking::set_aside_copies(dir / "s.db").size(), 1u);
}

}  // namespace
}  // namespace quenlo::service::sql::init
