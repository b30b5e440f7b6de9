/*
 * Writes one module's remote state as a single value, so its signature, record name and ETag are
 * replaced together, and puts a failed write under an error text that names this state.
 */
#include "features/ext/storage/remote_state.hpp"

#include "service/kv_store/kv_store.hpp"

namespace quenlo::features::ext::storage {

runtime::Task<Result<void>> PredefinedExtensionRemoteState::save(const service::kv_store::KvStore& table,
                                                                 std::string key,
                                                                 PredefinedExtensionRemoteState state) {
  CO_TRY_VOID_CTX(co_await table.set(std::move(key), std::move(state)),
                  "cli-extensions-predefined-signature-state-serialization-error");
  co_return Result<void>{};
}

}  // namespace quenlo::features::ext::storage
