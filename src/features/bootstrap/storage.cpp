/*
 * Keeps one boolean, the cached validation result, in a key-value table under a fixed key.
 */
#include "features/bootstrap/storage.hpp"

namespace quenlo::features::bootstrap::storage {

Result<Storage> Storage::create(const service::kv_store::KvDatabase& db, std::string_view table_name) {
  return Storage(TRY_CTX(db.table(table_name), "bootstrapper-store-init"));
}

runtime::Task<Result<void>> Storage::init_table() const { return table_.init_table(); }

runtime::Task<Result<bool>> Storage::get_cached_validation_success() const {
  CO_TRY(std::optional<bool> cached, co_await table_.get<bool>(std::string(kValidationResultCachedKey)));
  // A key never written reads as false, so a first run counts as not validated. A failed read has
  // already left through CO_TRY as an error.
  co_return cached.value_or(false);
}

runtime::Task<Result<void>> Storage::set_cached_validation_success(bool success) const {
  return table_.set(std::string(kValidationResultCachedKey), success);
}

}  // namespace quenlo::features::bootstrap::storage
