/*
 * Sets up a runtime, a headless app and two SQLite files, one for the key-value stores and one for
 * the extensions database, all inside a directory that belongs to the test. Members with
 * initialisers are built with the fixture; the other stores are created by open_stores(), which
 * must run before a handler is made from them. Handler work then runs on the fixture's runtime
 * while the test thread waits in block_on(). When a trace batch is stored, an app event raises a
 * counter under a mutex, and tests wait on the condition variable beside it.
 */
#pragma once
// The stores a job reaches through the media-files handler, on real tables
// in a temporary directory, and the count of stored trace batches. A test
// fixture derives from it, calls open_stores() in SetUp and creates its
// handler with the stores it needs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "features/deps/provider.hpp"
#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/storage_variables/storage.hpp"
#include "features/frontend_events/state.hpp"
#include "features/mf/handler.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/test_support.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::features::ext::engine::test {

class HandlerStores : public ::testing::Test {
 protected:
  explicit HandlerStores(unsigned workers) : rt(workers) { runtime::Runtime::set_current(&rt); }
  // The app's tasks (trace writers among them) end while the runtime is still
  // the current one: a task winding down may start another.
  ~HandlerStores() override {
    app.wind_down();
    runtime::Runtime::set_current(nullptr);
  }

  // Every store's table, the manifest `manifest_text` and the opened
  // extensions database; each stored trace batch counts.
  void open_stores(const std::string& manifest_text) {
    // Both database files live in this folder. The db member was constructed before the folder
    // existed, so no table may be initialised ahead of this line.
    std::filesystem::create_directories(dir.path() / "databases_sqlite");
    // The configuration is filled in before the stores are created, since the settings storage and
    // the dependency provider take their values from it.
    config->store.user_settings_table_name = "user_settings";
    config->js.settings = {33554432, 262144, 1048576};
    config->dependencies.directory_path = "dependencies_executable";
    app.manage(config);
    app.manage(notices);
    ASSERT_TRUE(block_on(manifest.table().init_table()));
    // The manifest table must exist by now, as this writes a row into it.
    put_manifest(manifest_text);

    settings = std::make_shared<usersettings::storage::Storage>(
        usersettings::storage::Storage::create(app, db, *config).value());
    ASSERT_TRUE(block_on(settings->init_table()));
    variables = std::make_shared<storage_variables::Storage>(db.table("extensions_variables").value());
    ASSERT_TRUE(block_on(variables->table().init_table()));
    app.manage(variables);
    // A copy of the manifest member that works on the same table, so a test that changes a row
    // through manifest changes what the handler reads.
    shared_manifest = std::make_shared<remote_config_manifest::storage::Storage>(manifest);
    dependencies = std::make_shared<deps::provider::Provider>(
        config->dependencies, deps::storage::Storage(manifest),
        deps::metadata_storage::MetadataStorage::create(db, "dependencies_metadata").value());

    extensions_db.emplace("extensions", database_path, false,
                          sql::Database::Dependencies{service::sql::encryption_key::DatabaseEncryptionKey(), secure,
                                                      nullptr});
    auto opened = block_on(extensions_db->initialise());
    ASSERT_TRUE(opened) << opened.error().render();
    // The listener uses this fixture's mutex and counter, so the app must be wound down before
    // they are destroyed; the destructor's body does that.
    app.listen(std::string(debug_traces::kInsertedEventName), [this](const shell::Event&) {
      std::lock_guard lock(mutex);
      // Raised under the mutex that the waiting test holds when it checks the count, so no wake-up
      // is lost between its check and its wait.
      ++stored_batches;
      stored.notify_all();
    });
  }

  template <class T>
  T block_on(runtime::Task<T> task) {
    return runtime::test::block_on(rt, std::move(task));
  }

  // The pool of the opened extensions database, to look at what jobs wrote.
  service::sql::Pool extensions_pool() {
    auto pool = block_on(pool_of(*extensions_db));
    EXPECT_TRUE(pool) << "the extensions database is open";
    return std::move(*pool);
  }
  // Takes the database by value so that the coroutine holds its own handle while it is suspended.
  // An error becomes an empty optional, which extensions_pool() reports as a failed expectation.
  static runtime::Task<std::optional<service::sql::Pool>> pool_of(sql::Database database) {
    auto pool = co_await database.pool();
    if (!pool) co_return std::nullopt;
    co_return std::move(*pool);
  }

  // Parses the text first, so a malformed manifest fails with the parser's message and leaves the
  // table as it was. A second call replaces the row, since the key is fixed.
  void put_manifest(const std::string& text) {
    auto parsed = remote_config_manifest::read_manifest_json(text);
    ASSERT_TRUE(parsed) << parsed.error().render();
    ASSERT_TRUE(block_on(manifest.table().set(std::string(remote_config_manifest::storage::kManifestKey), *parsed)));
  }

  // The order of the members matters: the app takes the runtime, the databases take the directory
  // and the secret storage, and the manifest takes app, db and mediator. Destruction runs the
  // other way round.
  runtime::Runtime rt;
  shell::headless::HeadlessApp app{rt, {.ipc = false}};
  sql_test::TempDir dir;
  std::string database_path = dir / "databases_sqlite/extensions.db";
  // Shared by both databases, so their keys come from the same in-memory store.
  std::shared_ptr<service::secure_storage::SecureStorage> secure =
      std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>());
  service::kv_store::KvDatabase db{dir / "databases_sqlite/stores.db", false,
                                   {service::sql::encryption_key::DatabaseEncryptionKey(), secure, {}}};
  corvane::config_change::Mediator mediator{app};
  remote_config_manifest::storage::Storage manifest =
      remote_config_manifest::storage::Storage::create(app, db, "remote_config_manifest", mediator).value();
  std::shared_ptr<corvane::config::models::QuenloConfig> config =
      std::make_shared<corvane::config::models::QuenloConfig>();
  std::shared_ptr<frontend_events::State> notices = std::make_shared<frontend_events::State>();

  // These stay empty until open_stores() has run, and handler until the derived fixture creates
  // it.
  std::shared_ptr<usersettings::storage::Storage> settings;
  std::shared_ptr<storage_variables::Storage> variables;
  std::shared_ptr<remote_config_manifest::storage::Storage> shared_manifest;
  std::shared_ptr<deps::provider::Provider> dependencies;
  std::optional<sql::Database> extensions_db;
  std::shared_ptr<mf::Handler> handler;

  std::mutex mutex;
  std::condition_variable stored;
  // Counts announced commits, not traces; one commit may hold several. Read and write it only
  // under mutex.
  std::size_t stored_batches = 0;
};

}  // namespace quenlo::features::ext::engine::test
