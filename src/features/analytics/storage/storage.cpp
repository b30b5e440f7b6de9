/*
 * Opens the analytics table and wraps it. create only obtains the table; init_table is a separate
 * step to await, and both add their own context to a failure.
 */
#include "features/analytics/storage/storage.hpp"

#include "shell/app.hpp"

namespace quenlo::features::analytics::storage {

Result<Storage> Storage::create(const service::kv_store::KvDatabase& database, std::string_view name) {
  auto table = TRY_CTX(database.table(name), "analytics-store-init");
  return Storage(std::move(table));
}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

runtime::Task<Result<void>> Storage::init_table() const {
  CO_TRY_VOID_CTX(co_await store_.init_table(), "analytics-store-init-table");
  co_return Result<void>{};
}

}  // namespace quenlo::features::analytics::storage
