#include "features/deps/storage.hpp"

namespace quenlo::features::deps::storage {

runtime::Task<Result<ExecutableDependenciesConfig>> Storage::get_config() const {
  auto config = co_await manifest_.get_deps_config();
  co_return with_context(std::move(config), "deps-storage-get-config");
}

}  // namespace quenlo::features::deps::storage
