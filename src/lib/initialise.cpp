#include "lib/initialise.hpp"

#include "corvane/path.hpp"
#include "features/ext/sql/database.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "service/kv_store/kv_database.hpp"
#include "service/secure_storage/secure_storage.hpp"
#include "service/sql/encryption_key/encryption_key.hpp"
#include "shell/app.hpp"

namespace quenlo::lib {
namespace {

namespace path = corvane::path;

// Resolves `relative` under `base` and creates it with its parents; an empty
// context adds no layer.
runtime::Task<Result<void>> create_directory(std::string relative, path::BaseDirectory base,
                                             std::string resolve_context, std::string create_context) {
  CO_TRY_CTX(std::string dir, path::resolve_string(relative, base), resolve_context);
  // Named, not a temporary inside co_await (see runtime/task.hpp).
  auto create = [dir] { return path::blocking::create_dir_all(dir); };
  auto created = co_await runtime::spawn_blocking(std::move(create));
  if (create_context.empty()) co_return created;
  co_return with_context(std::move(created), create_context);
}

runtime::Task<Result<void>> ensure_passphrase(shell::App& app) {
  auto holder = app.state().get<service::sql::encryption_key::DatabaseEncryptionKey>();
  auto storage = app.state().get<service::secure_storage::SecureStorage>();
  auto read = [holder, storage] { return holder->get_or_create(*storage); };
  CO_TRY_VOID(co_await runtime::spawn_blocking(std::move(read)));
  co_return Result<void>{};
}

runtime::Task<Result<void>> open_kv_database(shell::App& app) {
  auto database = app.state().get<service::kv_store::KvDatabase>();
  CO_TRY_VOID(co_await database->pool());
  co_return Result<void>{};
}

}  // namespace

runtime::Task<void> initialise(shell::App& app) {
  // 1. Databases directory.
  if (auto r = co_await create_directory("databases_sqlite", path::BaseDirectory::AppLocalData,
                                         "databases-init-resolve-path", "databases-init-create-dir");
      !r)
    app.report_error("init-app-failed-database-directories-setup", r.error());

  // 2. Passphrase: made sure of before either database opens.
  if (auto r = co_await ensure_passphrase(app); !r)
    app.report_error("init-app-failed-database-encryption-key-init", r.error());

  // 3. Key-value database.
  if (auto r = co_await open_kv_database(app); !r) app.report_error("init-app-failed-kv-database-init", r.error());

  // 4. User-settings table.
  {
    auto store = features::usersettings::storage::Storage::managed(app);
    if (auto r = co_await store->init_table(); !r)
      app.report_error("init-app-failed-user-settings-storage-init", r.error());
  }

  // 15. Screenshots directory: where dropped and pasted file promises land.
  if (auto r = with_context(co_await create_directory("macos-temporary-items-screencaptureui",
                                                      path::BaseDirectory::AppCache,
                                                      "macos-drag-overlay-directory-error", ""),
                            "setup-windows-error");
      !r)
    app.report_error("init-app-failed-screenshots-directory-setup", r.error());

  // 22. Extensions database: integrity check, migrations, recreate and retry.
  {
    auto database = app.state().get<features::ext::sql::Database>();
    if (auto r = co_await database->initialise(); !r) app.report_error("init-app-failed-database-init", r.error());
  }
}

}  // namespace quenlo::lib
