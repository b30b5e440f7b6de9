#pragma once
// The one way to find a dependency's executable: its definition from the
// manifest, its path under the local data directory.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/config/models.hpp"
#include "error/error.hpp"
#include "features/deps/metadata_storage.hpp"
#include "features/deps/storage.hpp"
#include "runtime/task.hpp"

namespace quenlo::shell {
class App;
}

namespace quenlo::features::deps::provider {

using remote_config_manifest::ExecutableDependency;

// Copies share the database.
class Provider {
 public:
  Provider(corvane::config::models::DependenciesConfig config, storage::Storage storage,
           metadata_storage::MetadataStorage metadata)
      : config_(std::move(config)), storage_(std::move(storage)), metadata_(std::move(metadata)) {}
  static std::shared_ptr<Provider> managed(const shell::App& app);

  // The definitions in manifest order.
  runtime::Task<Result<std::vector<ExecutableDependency>>> config() const;
  // The first definition named exactly `name`; nothing when none is.
  runtime::Task<Result<std::optional<ExecutableDependency>>> dependency(std::string name) const;
  // {local data}/{directory_path}/{name}/{archive_path}; the file is not looked at.
  Result<std::string> dependency_executable_path(const ExecutableDependency& dependency) const;
  // dependency() then dependency_executable_path(): nothing for an unknown name.
  runtime::Task<Result<std::optional<std::string>>> executable_path(std::string name) const;

  const metadata_storage::MetadataStorage& metadata() const { return metadata_; }

 private:
  corvane::config::models::DependenciesConfig config_;
  storage::Storage storage_;
  metadata_storage::MetadataStorage metadata_;
};

}  // namespace quenlo::features::deps::provider
