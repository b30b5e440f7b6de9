#pragma once
// Shared by the user-settings tests: a store over a fresh encrypted database
// in a temporary directory, an application whose analytics client records
// what it is given, and a runner for tasks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/config/config.hpp"
#include "features/analytics/analytics_support.hpp"
#include "features/analytics/tracker.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/shortcut_states.hpp"
#include "features/usersettings/storage.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/main_thread.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "service/sql/support/sql_test_support.hpp"
#include "support/main_thread_loop.hpp"

namespace quenlo::features::usersettings::test {

using nlohmann::json;
using storage::Storage;

// An application whose windows the test places; none at first.
class WindowedApp : public analytics::test::TestApp {
 public:
  void put_window(std::shared_ptr<shell::Window> window) {
    std::lock_guard lock(mutex_);
    windows_[window->label()] = std::move(window);
  }
  std::shared_ptr<shell::Window> get_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<shell::Window>> windows_;
};

using MainThread = test_support::MainThread;

class UserSettingsFixture : public ::testing::Test {
 protected:
  UserSettingsFixture() {
    app_.manage<analytics::client::Client>(client_);
    analytics::tracker::install_report_sink(app_);
  }
  // The app's tasks end while the runtime is still the current one: a task
  // winding down may start another.
  ~UserSettingsFixture() override {
    app_.wind_down();
    runtime::Runtime::set_current(nullptr);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.run(std::move(task));
  }

  // Creates the table and registers what the service is built from, as the
  // setup hook does: the configuration, the store and three empty shortcut states.
  void register_service_inputs() {
    ASSERT_TRUE(run(store_.init_table()));
    app_.manage(config_);
    app_.manage(std::make_shared<Storage>(store_));
    app_.manage(std::make_shared<toggle_main_window_always_on_top_shortcut::RuntimeState>());
    app_.manage(std::make_shared<show_popover_shortcut::RuntimeState>());
    app_.manage(std::make_shared<show_main_window_shortcut::RuntimeState>());
  }

  // Writes a row's text as it is, bypassing the JSON form.
  void put_raw(const std::string& key, const std::string& text) {
    std::vector<quenlo::service::sql::Value> params{key, text};
    auto pool = run(db_.pool());
    ASSERT_TRUE(pool) << pool.error().render();
    ASSERT_TRUE(run(pool->execute("INSERT OR REPLACE INTO " + store_.table().quoted_name() + " VALUES (?, ?)", params)));
  }
  // The stored text of a row, if there is one.
  std::optional<std::string> raw(const std::string& key) {
    std::vector<quenlo::service::sql::Value> params{key};
    auto row = run(run(db_.pool())
                       .value()
                       .fetch_optional("SELECT value FROM " + store_.table().quoted_name() + " WHERE key = ?", params))
                   .value();
    if (!row) return std::nullopt;
    return row->get<std::string>("value").value();
  }
  void execute(const std::string& sql) {
    auto done = run(run(db_.pool()).value().execute(sql));
    ASSERT_TRUE(done) << done.error().render();
  }
  // The database aborts every write of `key` from here on.
  void refuse_writes_of(const std::string& key) {
    for (const char* op : {"INSERT", "UPDATE"})
      execute(std::string("CREATE TRIGGER \"refuse_") + op + "_" + key + "\" BEFORE " + op +
              " ON user_settings WHEN NEW.key = '" + key + "' BEGIN SELECT RAISE(ABORT, 'writes are off'); END");
  }
  std::string passphrase() {
    return secure_->get(quenlo::service::sql::encryption_key::kStoreKey).value().value();
  }

  // The ids of the error events reported after everything before this call,
  // in order.
  std::vector<std::string> reported_ids() {
    analytics::tracker::track(app_, analytics::events::Event::non_fatal_error("marker", Error::msg("marker")));
    std::vector<std::string> ids;
    for (std::size_t n = seen_ + 1;; ++n) {
      auto events = client_->wait_for(n);
      if (events.size() < n) break;  // the hang guard gave up
      const auto* error = events[n - 1].get_if<analytics::events::NonFatalError>();
      const std::string id = error ? error->message : std::string(events[n - 1].variant_name());
      if (id == "marker") {
        seen_ = n;
        break;
      }
      ids.push_back(id);
    }
    return ids;
  }

  // One worker: tasks spawned one after the other start in that order, so a
  // marker tracked after an operation arrives after the operation's reports.
  sql_test::TestRuntime rt_{1};
  sql_test::TempDir dir_;
  std::shared_ptr<quenlo::service::secure_storage::SecureStorage> secure_ =
      std::make_shared<quenlo::service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>());
  quenlo::service::kv_store::KvDatabase db_{dir_ / "stores.db", false,
                                    {quenlo::service::sql::encryption_key::DatabaseEncryptionKey(), secure_, {}}};
  WindowedApp app_;
  std::shared_ptr<analytics::test::RecordingClient> client_ = std::make_shared<analytics::test::RecordingClient>();
  std::shared_ptr<const corvane::config::models::QuenloConfig> config_ =
      std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value());
  remote_config_manifest::storage::Storage manifest_ =
      remote_config_manifest::storage::Storage::create(app_, db_, config_->store.remote_config_manifest_table_name,
                                                       corvane::config_change::Mediator(app_))
          .value();
  Storage store_ = Storage::create(app_, db_, *config_).value();

 private:
  std::size_t seen_ = 0;
};

// A value as JSON, for comparing answers of any type in one table; a failed
// result as "error: " and its text.
template <class T>
json as_json(const T& value) {
  return codec::to_json_value(value).value();
}
template <class T>
json as_json(const Result<T>& value) {
  if (!value) return json("error: " + value.error().render());
  if constexpr (std::is_void_v<T>)
    return nullptr;
  else
    return as_json(*value);
}

}  // namespace quenlo::features::usersettings::test
