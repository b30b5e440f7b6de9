// The pieces of the setup hook that stand alone.
#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::lib {
namespace {

TEST(SetupKvDatabase, ResolvesUnderTheLocalDataDirectory) {
  test_support::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto storage = std::make_shared<service::secure_storage::SecureStorage>(
      std::make_shared<platform::MemorySecretStore>());
  auto db = kv_database("d4c5", "trace", {service::sql::encryption_key::DatabaseEncryptionKey(), storage, {}});
  ASSERT_TRUE(db) << db.error().render();
  EXPECT_EQ(db->path(), (dir.path() / "com.quenlo/databases_sqlite/d4c5.db").string());
  EXPECT_TRUE(db->statement_logging());
  EXPECT_FALSE(kv_database("d4c5", "debug", {service::sql::encryption_key::DatabaseEncryptionKey(), storage, {}})
                   ->statement_logging());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.quenlo"));  // nothing is opened
}

}  // namespace
}  // namespace quenlo::lib
