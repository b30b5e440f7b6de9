#pragma once
// A real key-value database in a temporary directory for the extension
// stores' tests, with raw access to a table's rows.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory_secret_store.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/kv_store/kv_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"

namespace quenlo::features::ext::test {

class KvFixture : public ::testing::Test {
 protected:
  sql_test::TestRuntime rt;
  sql_test::TempDir dir;
  service::kv_store::KvDatabase db{
      dir / "stores.db",
      false,
      {service::sql::encryption_key::DatabaseEncryptionKey(),
       std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>()),
       {}}};

  // The table, created.
  service::kv_store::KvStore table(std::string_view name) {
    auto t = db.table(name);
    EXPECT_TRUE(t) << name;
    EXPECT_TRUE(rt.run(t->init_table()));
    return *t;
  }

  // Writes a row's text as it is, bypassing the JSON form.
  void put_raw(const service::kv_store::KvStore& t, const std::string& key, const std::string& text) {
    std::vector<service::sql::Value> params{key, text};
    ASSERT_TRUE(rt.run(rt.run(db.pool()).value().execute(
        "INSERT OR REPLACE INTO " + t.quoted_name() + " (key, value) VALUES (?, ?)", params)));
  }

  // Every row, key to stored text.
  std::map<std::string, std::string> raw_rows(const service::kv_store::KvStore& t) {
    std::map<std::string, std::string> out;
    auto rows = rt.run(rt.run(db.pool()).value().fetch_all("SELECT key, value FROM " + t.quoted_name())).value();
    for (const auto& row : rows) out[row.get<std::string>("key").value()] = row.get<std::string>("value").value();
    return out;
  }
};

}  // namespace quenlo::features::ext::test
