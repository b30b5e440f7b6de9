#pragma once
// The predefined presets: one JSON value per media type, read from the
// stored remote configuration manifest on every call. Keeps no table.
#include <memory>
#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "features/mf/types/media.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::predefinedpresets::storage {

class Storage {
 public:
  explicit Storage(remote_config_manifest::storage::Storage manifest);
  static std::shared_ptr<Storage> managed(const shell::App& app);

  // The value of `type` as the manifest holds it; a failed manifest read
  // fails under "predefined-presets-storage-get-presets".
  runtime::Task<Result<nlohmann::json>> get_presets(mf::MediaType type) const;

 private:
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest_;
};

}  // namespace quenlo::features::predefinedpresets::storage
