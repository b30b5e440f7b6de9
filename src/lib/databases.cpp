#include "lib/databases.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/config/models.hpp"
#include "corvane/path.hpp"
#include "features/ext/sql/database.hpp"
#include "platform/basic_secret_store.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"

namespace quenlo::lib {

Result<void> install_databases(const corvane::install::Setup& setup, platform::PasswordStore password_store) {
  shell::App& app = setup.app;
  service::sql::encryption_key::DatabaseEncryptionKey passphrase;
  app.manage(std::make_shared<service::sql::encryption_key::DatabaseEncryptionKey>(passphrase));
  auto secure_storage = std::make_shared<service::secure_storage::SecureStorage>(secret_store(app, password_store));
  app.manage(secure_storage);
  auto report_error = [&app](std::string_view id, const Error& e) { app.report_error(id, e); };
  auto kv = TRY(kv_database(
      setup.config.database.stores_file_name, setup.config.logging.level,
      {.passphrase = passphrase, .secure_storage = secure_storage, .report_error = report_error}));
  auto kv_db = std::make_shared<service::kv_store::KvDatabase>(std::move(kv));
  kv_db->hold_tables_until_created();
  app.manage(kv_db);
  return {};
}

Result<service::kv_store::KvDatabase> kv_database(std::string_view stores_file_name, std::string_view logging_level,
                                                  service::kv_store::KvDatabase::Dependencies deps) {
  const std::string file_name = std::string(stores_file_name) + ".db";
  std::string joined = TRY_CTX(corvane::path::join_string({service::kv_store::kDatabasesDir, file_name}),
                               "kv-database-resolve-join-path");
  std::string path = TRY_CTX(corvane::path::resolve_string(joined, corvane::path::BaseDirectory::AppLocalData),
                             "kv-database-resolve-path");
  return service::kv_store::KvDatabase(std::move(path), logging_level == "trace", std::move(deps));
}

std::shared_ptr<platform::SecretStore> secret_store(const shell::App& app, platform::PasswordStore chosen) {
  const shell::App* owner = &app;
  // The databases the app manages by the first read; a missing file is
  // what a first start looks like only while they do not exist.
  auto databases = [owner] {
    std::vector<std::filesystem::path> files;
    if (auto kv = owner->state().try_get<service::kv_store::KvDatabase>()) files.emplace_back(kv->path());
    if (auto ext = owner->state().try_get<features::ext::sql::Database>()) files.emplace_back(ext->path());
    return files;
  };
  return platform::make_chosen_secret_store({.store = chosen,
                                             .basic_file = platform::basic_secret_file().value_or(std::filesystem::path()),
                                             .data_files = std::move(databases),
                                             .secret_service = nullptr});
}

}  // namespace quenlo::lib
