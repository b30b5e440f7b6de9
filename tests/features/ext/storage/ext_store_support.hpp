#pragma once
// The extension store over a real encrypted database in a temporary
// directory, with every store it works through, a manifest store to hold the
// platform tools, and an application whose analytics client records reports.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "corvane/config/models.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/ext/storage_js/storage.hpp"
#include "features/ext/storage_publishers/storage.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/store_support.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::ext::storage::test {

class ExtStoreFixture : public remote_config_manifest::test::StoreFixture {
 protected:
  ExtStoreFixture() {
    auto& names = config->store;
    names.user_settings_table_name = "user_settings";
    names.extensions_table_name = "extensions";
    names.extensions_remote_state_table_name = "extensions_remote_state";
    names.extensions_publishers_table_name = "extensions_publishers";
    names.extensions_variables_table_name = "extensions_variables";
    config->js.settings = {33554432, 262144, 1048576};
  }

  void SetUp() override {
    StoreFixture::SetUp();
    user_settings = std::make_shared<usersettings::storage::Storage>(
        usersettings::storage::Storage::create(app_, db, *config).value());
    ASSERT_TRUE(block_on(user_settings->init_table()));
    publishers = std::make_shared<storage_publishers::Storage>(
        db.table(config->store.extensions_publishers_table_name).value());
    variables =
        std::make_shared<storage_variables::Storage>(db.table(config->store.extensions_variables_table_name).value());
    js = std::make_shared<storage_js::Storage>(std::make_shared<remote_config_manifest::storage::Storage>(store));
    extensions = std::make_shared<Storage>(Storage::create(app_, db, config->store.extensions_table_name,
                                                           config->store.extensions_remote_state_table_name,
                                                           {publishers, user_settings, variables, js})
                                               .value());
  }

  void put_platform_tools() { put_manifest(remote_config_manifest::test::document()); }

  static runtime::Task<Result<void>> run_sql(service::kv_store::KvDatabase db, std::string sql) {
    CO_TRY(service::sql::Pool pool, co_await db.pool());
    CO_TRY_VOID(co_await pool.execute_batch(std::move(sql)));
    co_return Result<void>{};
  }
  static runtime::Task<Result<std::vector<std::string>>> read_writes(service::kv_store::KvDatabase db) {
    CO_TRY(service::sql::Pool pool, co_await db.pool());
    CO_TRY(std::vector<service::sql::Row> rows, co_await pool.fetch_all("SELECT tbl, key FROM writes ORDER BY rowid"));
    std::vector<std::string> out;
    for (const auto& row : rows) {
      CO_TRY(std::string table, row.get<std::string>("tbl"));
      CO_TRY(std::string key, row.get<std::string>("key"));
      out.push_back(table + " " + key);
    }
    co_return out;
  }

  // Runs SQL on the store's database.
  void execute(const std::string& sql) {
    auto done = block_on(run_sql(db, sql));
    ASSERT_TRUE(done) << done.error().render();
  }

  // A table's rows as the sqlcipher tool reads them (an absent table reads empty).
  std::map<std::string, std::string> rows(const std::string& table) {
    return sql_test::kv_rows(db_path, passphrase(), table, dir);
  }

  // From now on every insert, update and delete in the four tables is
  // recorded in a table "writes" as (table, key).
  void record_writes() {
    execute("CREATE TABLE IF NOT EXISTS writes (tbl TEXT NOT NULL, key TEXT NOT NULL)");
    for (const std::string t : {"extensions", "extensions_remote_state", "extensions_publishers",
                                "extensions_variables"}) {
      execute("CREATE TRIGGER \"w_i_" + t + "\" AFTER INSERT ON \"" + t + "\" BEGIN INSERT INTO writes VALUES ('" + t +
              "', NEW.key); END");
      execute("CREATE TRIGGER \"w_u_" + t + "\" AFTER UPDATE ON \"" + t + "\" BEGIN INSERT INTO writes VALUES ('" + t +
              "', NEW.key); END");
      execute("CREATE TRIGGER \"w_d_" + t + "\" AFTER DELETE ON \"" + t + "\" BEGIN INSERT INTO writes VALUES ('" + t +
              "', OLD.key); END");
    }
  }
  // The writes recorded so far, as "table key" in the order they happened.
  std::vector<std::string> writes() {
    auto found = block_on(read_writes(db));
    EXPECT_TRUE(found) << found.error().render();
    return found ? *found : std::vector<std::string>{"unreadable"};
  }

  std::shared_ptr<usersettings::storage::Storage> user_settings;
  std::shared_ptr<storage_publishers::Storage> publishers;
  std::shared_ptr<storage_variables::Storage> variables;
  std::shared_ptr<storage_js::Storage> js;
  std::shared_ptr<Storage> extensions;
};

}  // namespace quenlo::features::ext::storage::test
