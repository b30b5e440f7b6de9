// SQLCipher is linked in with its codec: a keyed database reports its cipher version.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(SqlCipher, KeyedDatabaseReportsCipherVersion) {
  auto dir = std::filesystem::temp_directory_path() / ("quenlo-smoke-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "smoke.sqlite").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const char key[] = "smoke-passphrase";
  ASSERT_EQ(sqlite3_key_v2(db, "main", key, sizeof key - 1), SQLITE_OK);
  std::string version;
  auto cb = [](void* out, int, char** values, char**) {
    *static_cast<std::string*>(out) = values[0] ? values[0] : "";
    return 0;
  };
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA cipher_version;", cb, &version, nullptr), SQLITE_OK);
  EXPECT_EQ(version.substr(0, 2), "4.");
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // The file is encrypted: the wrong key cannot read it.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_key_v2(db, "main", "wrong", 5);
  EXPECT_NE(sqlite3_exec(db, "SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

}  // namespace
