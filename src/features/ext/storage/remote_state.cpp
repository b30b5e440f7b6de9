#include "features/ext/storage/remote_state.hpp"

#include "service/kv_store/kv_store.hpp"

namespace quenlo::features::ext::storage {

runtime::Task<Result<void>> PredefinedExtensionRemoteState::save(const service::kv_store::KvStore& table,
                                                                 std::string key,
                                                                 PredefinedExtensionRemoteState state) {
  Result<void> saved = co_await table.set(std::move(key), std::move(state));
  if (!saved)
    co_return std::unexpected(
        std::move(saved).error().context("cli-extensions-predefined-signature-state-serialization-error"));
  co_return Result<void>{};
}

}  // namespace quenlo::features::ext::storage
