#pragma once
// The analytics key-value table: the device id and the cached device description.
#include <string_view>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/kv_store/kv_store.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::analytics::storage {

inline constexpr std::string_view kDeviceIdKey = "device_id";
inline constexpr std::string_view kDeviceInfoKey = "device_info";

class Storage {
 public:
  explicit Storage(service::kv_store::KvStore store) : store_(std::move(store)) {}
  // The table `name` of the database; a refused name fails with "analytics-store-init".
  static Result<Storage> create(const service::kv_store::KvDatabase& database, std::string_view name);
  // Stops the program when the setup hook never registered one.
  static std::shared_ptr<Storage> managed(const shell::App& app);

  runtime::Task<Result<void>> init_table() const;
  const service::kv_store::KvStore& store() const { return store_; }

 private:
  service::kv_store::KvStore store_;
};

}  // namespace quenlo::features::analytics::storage
