#include "features/deps/provider.hpp"

#include "corvane/path.hpp"
#include "shell/app.hpp"

namespace quenlo::features::deps::provider {

std::shared_ptr<Provider> Provider::managed(const shell::App& app) { return app.state().get<Provider>(); }

runtime::Task<Result<std::vector<ExecutableDependency>>> Provider::config() const {
  CO_TRY(remote_config_manifest::ExecutableDependenciesConfig config, co_await storage_.get_config());
  co_return std::move(config.executables);
}

runtime::Task<Result<std::optional<ExecutableDependency>>> Provider::dependency(std::string name) const {
  CO_TRY(std::vector<ExecutableDependency> all, co_await config());
  for (auto& d : all)
    if (d.name == name) co_return std::optional<ExecutableDependency>(std::move(d));
  co_return std::optional<ExecutableDependency>();
}

Result<std::string> Provider::dependency_executable_path(const ExecutableDependency& dependency) const {
  const std::string relative = TRY(corvane::path::join_string({config_.directory_path, dependency.name, dependency.archive_path}));
  return corvane::path::resolve_string(relative, corvane::path::BaseDirectory::AppLocalData);
}

runtime::Task<Result<std::optional<std::string>>> Provider::executable_path(std::string name) const {
  CO_TRY(std::optional<ExecutableDependency> found, co_await dependency(std::move(name)));
  if (!found) co_return std::optional<std::string>();
  CO_TRY(std::string path, dependency_executable_path(*found));
  co_return std::optional<std::string>(std::move(path));
}

}  // namespace quenlo::features::deps::provider
