#pragma once
// The analytics table in a temporary database, for the tests that read and
// write it.
#include <gtest/gtest.h>

#include <memory>

#include "features/analytics/storage/storage.hpp"
#include "platform/memory_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"

namespace quenlo::features::analytics::test {

// The analytics table in a temporary database.
struct StorageFixture : ::testing::Test {
  sql_test::TestRuntime rt;
  sql_test::TempDir dir;
  service::kv_store::KvDatabase db{
      dir / "stores.db", false,
      {service::sql::encryption_key::DatabaseEncryptionKey(),
       std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>()), {}}};
  std::shared_ptr<storage::Storage> storage = std::make_shared<storage::Storage>(storage::Storage::create(db, "analytics").value());
  StorageFixture() { EXPECT_TRUE(rt.run(storage->init_table())); }
};

}  // namespace quenlo::features::analytics::test
