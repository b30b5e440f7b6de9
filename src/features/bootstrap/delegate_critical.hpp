#pragma once
// The critical stage of a bootstrap run: the features without which the
// application cannot be used, run as a dependency graph. Each feature starts
// as soon as the last of its dependencies has finished well; a feature whose
// dependency failed never runs.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "features/bootstrap/fwd.hpp"
#include "features/bootstrap/status/status.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::bootstrap::delegate_critical {

enum class FeatureId : std::uint8_t {
  RemoteConfigManifest = 0,
  DependenciesMetadata = 1,
  Analytics = 2,
  Ext = 3,
  Mediapresets = 4,
  WatchDirectoriesSettings = 5,
  WatchDirectories = 6,
  Usersettings = 7,
  Mf = 8,
};

// "feature_remote_config_manifest" and so on: the key of the feature's result.
std::string_view as_str(FeatureId id);

// The fixed dependencies of each feature, in their declared order.
std::span<const FeatureId> dependencies_of(FeatureId id);

// One feature's start-up. initialise() is called at most once, and the
// delegate lives until the operation it returned has finished.
class FeatureInitDelegate {
 public:
  virtual ~FeatureInitDelegate() = default;
  virtual FeatureId id() const = 0;
  virtual std::span<const FeatureId> dependencies() const = 0;
  // true: initialised now; false: nothing to do.
  virtual runtime::Task<Result<bool>> initialise(shell::App& app) = 0;
};

using Delegates = std::vector<std::unique_ptr<FeatureInitDelegate>>;
using Results = std::map<FeatureId, BootstrapResult>;

// The delegates of the features built so far, in identifier order, each
// holding what its routine needs from the application's managed state.
Delegates build_delegates(shell::App& app);

// Checks the graph (duplicates, missing dependencies; then nothing runs) and
// runs it to its end. Features that never ran have no entry.
runtime::Task<Results> run_graph(Delegates delegates, shell::App& app);

// The results keyed by the features' names.
BootstrapResults by_name(const Results& results);

// The stage: emits "VALIDATION_CRITICAL", runs the bootstrapper's delegates,
// and on any failure emits "VALIDATION_CRITICAL_ERROR" and reports it. True
// when every feature ended well.
runtime::Task<bool> run(Bootrstrapper bootstrapper);

}  // namespace quenlo::features::bootstrap::delegate_critical
