#pragma once
// The dependency definitions: this platform's entry of the stored manifest,
// read and decoded on every call so that a refreshed manifest counts at once.
#include <memory>

#include "error/error.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/remote_config_manifest/models.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::deps::storage {

using remote_config_manifest::ExecutableDependenciesConfig;

class Storage {
 public:
  explicit Storage(remote_config_manifest::storage::Storage manifest);

  // Fails under "deps-storage-get-config" without a readable manifest or
  // without an entry for this platform.
  runtime::Task<Result<ExecutableDependenciesConfig>> get_config() const;

 private:
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest_;
};

}  // namespace quenlo::features::deps::storage
