#pragma once
// The bootstrapper's key-value table: whether the last run or re-check ended
// with every dependency valid.
#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"

namespace quenlo::features::bootstrap::storage {

inline constexpr std::string_view kValidationResultCachedKey = "KEY_VALIDATION_RESULT_CACHED";

// A cheap handle: copies reach the same table.
class Storage {
 public:
  // Over the table `table_name`; a refused name fails under "bootstrapper-store-init".
  static Result<Storage> create(const service::kv_store::KvDatabase& db, std::string_view table_name);

  runtime::Task<Result<void>> init_table() const;
  // False when the key was never written.
  runtime::Task<Result<bool>> get_cached_validation_success() const;
  runtime::Task<Result<void>> set_cached_validation_success(bool success) const;

  const service::kv_store::KvStore& table() const { return table_; }

 private:
  explicit Storage(service::kv_store::KvStore table) : table_(std::move(table)) {}
  service::kv_store::KvStore table_;
};

}  // namespace quenlo::features::bootstrap::storage
