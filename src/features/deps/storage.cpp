/*
 * Passes each request through to the manifest store it holds, adding its own context to a failure;
 * copies share that one store through a pointer to const.
 */
#include "features/deps/storage.hpp"

#include "features/remote_config_manifest/storage.hpp"

namespace quenlo::features::deps::storage {

Storage::Storage(remote_config_manifest::storage::Storage manifest)
    : manifest_(std::make_shared<const remote_config_manifest::storage::Storage>(std::move(manifest))) {}

runtime::Task<Result<ExecutableDependenciesConfig>> Storage::get_config() const {
  CO_TRY_CTX(ExecutableDependenciesConfig config, co_await manifest_->get_deps_config(), "deps-storage-get-config");
  co_return config;
}

}  // namespace quenlo::features::deps::storage
