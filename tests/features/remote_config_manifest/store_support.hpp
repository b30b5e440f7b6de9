#pragma once
// A manifest store over a real key-value database in a temporary directory,
// with a recording analytics client and a recorder of change notices.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/config/models.hpp"
#include "corvane/config_change/mediator.hpp"
#include "features/analytics/analytics_support.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "platform/memory_secret_store.hpp"
#include "runtime/channel.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/support/sql_test_support.hpp"

namespace quenlo::features::remote_config_manifest::test {

using corvane::config_change::ChangeKind;

class StoreFixture : public analytics::test::AnalyticsFixture {
 protected:
  StoreFixture() {
    auto [tx, rx] = runtime::channel<ChangeKind>(64);
    mediator.subscribe(std::move(tx));
    notices_.emplace(std::move(rx));
    app_.manage(config);
  }

  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "databases_sqlite");
    ASSERT_TRUE(block_on(store.table().init_table()));
  }

  // Stores a manifest given as JSON text, as a fetch would.
  void put_manifest(const std::string& text) {
    auto manifest = read_manifest_json(text);
    ASSERT_TRUE(manifest) << manifest.error().render();
    ASSERT_TRUE(block_on(store.table().set(std::string(storage::kManifestKey), std::move(*manifest))));
  }

  // The change notices sent so far: a marker notice sent now comes after
  // them on the one worker.
  std::vector<ChangeKind> notices_so_far() {
    corvane::config_change::notify(mediator, ChangeKind::LocaleChanged);
    std::vector<ChangeKind> out;
    while (true) {
      auto kind = block_on(notices_->recv());
      if (!kind || *kind == ChangeKind::LocaleChanged) break;
      out.push_back(*kind);
    }
    return out;
  }

  // The database's passphrase, for reading it with the sqlcipher tool.
  std::string passphrase() const {
    return secure->get(std::string(service::sql::encryption_key::kStoreKey)).value().value();
  }

  sql_test::TempDir dir;
  std::shared_ptr<service::secure_storage::SecureStorage> secure =
      std::make_shared<service::secure_storage::SecureStorage>(std::make_shared<platform::MemorySecretStore>());
  std::string db_path = dir / "databases_sqlite/stores.db";
  service::kv_store::KvDatabase db{db_path, false, {service::sql::encryption_key::DatabaseEncryptionKey(), secure, {}}};
  corvane::config_change::Mediator mediator{app_};
  storage::Storage store = storage::Storage::create(app_, db, "remote_config_manifest", mediator).value();
  std::shared_ptr<corvane::config::models::QuenloConfig> config =
      std::make_shared<corvane::config::models::QuenloConfig>();

 private:
  std::optional<runtime::Receiver<ChangeKind>> notices_;
};

}  // namespace quenlo::features::remote_config_manifest::test
