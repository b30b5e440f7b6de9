#pragma once
// The one way to find a dependency's executable: its definition from the
// manifest, its path under the local data directory; and the proof that an
// installed dependency is the one the manifest asks for and works.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/config/models.hpp"
#include "error/error.hpp"
#include "features/bootstrap/status/status.hpp"
#include "features/deps/metadata_storage.hpp"
#include "features/deps/storage.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "service/osexec/executor.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::deps::provider {

using bootstrap::ValidationStatus;
using bootstrap::ValidationStatuses;
using remote_config_manifest::ExecutableDependency;

// The fixed name of a dependency's licences text in its directory.
inline constexpr std::string_view kLicencesFileName = "LICENSES-ALL.md";

// The licences text of one dependency, as the web UI shows it.
struct LicencesMarkdown {
  std::string title;  // the dependency's name
  std::string markdown;
  // The text was read for another executable than the one now on disk.
  bool checksum_mismatch_warning = false;
  bool operator==(const LicencesMarkdown&) const = default;
};

// Copies share the database. The operations refer to the provider they are
// called on: it outlives them (the managed one lives as long as the app).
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
  // Both parts come from the manifest: a name that is not one plain path
  // component, or an archive path that is absolute or climbs with "..", fails
  // with "deps-provider-unsafe-path name=…".
  Result<std::string> dependency_executable_path(const ExecutableDependency& dependency) const;
  // {local data}/{directory_path}/{name}, the name checked as above.
  Result<std::string> dependency_directory(const ExecutableDependency& dependency) const;
  // {local data}/{directory_path}, absolute.
  Result<std::string> dependencies_directory() const;
  // The dependency's directory with everything in it, when it exists.
  runtime::Task<Result<void>> delete_dependency_directory(ExecutableDependency dependency) const;
  // dependency() then dependency_executable_path(): nothing for an unknown name.
  runtime::Task<Result<std::optional<std::string>>> executable_path(std::string name) const;

  // Whether the installed dependency is unchanged, still the manifest's and
  // working: SUCCESS or ERROR, or an error value for a step that could not
  // be carried out. Only a success writes the record.
  runtime::Task<Result<ValidationStatus>> validate_dependency(ExecutableDependency dependency) const;
  // Every dependency validated in a task of its own. Snapshots of the whole
  // map: all QUEUED, all VALIDATING, then one per finished task in completion
  // order; a snapshot the receiver is gone for is dropped. Error values and
  // failed tasks become ERROR statuses.
  runtime::Task<ValidationStatuses> validate_all(std::vector<ExecutableDependency> dependencies,
                                                 runtime::Sender<ValidationStatuses> snapshots) const;
  // After a successful healthcheck: the licences text and `sha256` into the
  // record, its other fields kept.
  runtime::Task<Result<void>> set_healthcheck_metadata(ExecutableDependency dependency, std::string sha256) const;
  // The stored licences text of the dependency `name`, with a warning when it
  // was read for another executable than the one on disk.
  runtime::Task<Result<LicencesMarkdown>> licences(std::string name) const;

  const metadata_storage::MetadataStorage& metadata() const { return metadata_; }
  const corvane::config::models::DependenciesConfig& settings() const { return config_; }
  // The bounds of the healthcheck run; tests shorten them.
  void set_trial_run_options(service::osexec::executor::CollectOptions options) { trial_run_ = options; }

 private:
  Result<std::string> licences_path(const ExecutableDependency& dependency) const;

  corvane::config::models::DependenciesConfig config_;
  storage::Storage storage_;
  metadata_storage::MetadataStorage metadata_;
  service::osexec::executor::CollectOptions trial_run_ = service::osexec::executor::kTrialRunOptions;
};

// Standard output, a line feed, standard error: what a healthcheck's pattern
// is searched in.
std::string combined_output(const service::osexec::executor::SimpleCommandOutput& output);
// The pattern (RE2, UTF-8) searched anywhere in the output; nothing when it does not compile.
std::optional<bool> pattern_found(const std::string& pattern, const std::string& output);

}  // namespace quenlo::features::deps::provider
