/*
 * Initialises the start-up features concurrently, in dependency order, and boils their outcomes
 * down to one pass or fail. run() builds the delegates and hands them to run_graph(), which first
 * checks the graph and then starts each feature as soon as its dependencies have finished. The
 * tasks share no state with the scheduler: each hands back a Done value, and run_graph() alone
 * changes the maps and sets. Features that can no longer start get an error result as well. The
 * results, renamed to text, end up in the error status and the report when one of them is an
 * error.
 */
#include "features/bootstrap/delegate_critical.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "features/analytics/checkpoints.hpp"
#include "features/analytics/storage/storage.hpp"
#include "features/bootstrap/bootstrapper.hpp"
#include "features/bootstrap/delegate_errors.hpp"
#include "features/deps/metadata_storage.hpp"
#include "features/ext/storage/storage.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mediathumbs/provider.hpp"
#include "features/mf/add_files.hpp"
#include "features/mf/handler.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "features/watchdirectories/handler.hpp"
#include "features/watchdirectories/storage.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace quenlo::features::bootstrap::delegate_critical {
namespace {

using F = FeatureId;

// These arrays need static storage: dependencies_of() hands out spans over them, and a span does
// not keep its elements alive.
constexpr FeatureId kManifest[] = {F::RemoteConfigManifest};
constexpr FeatureId kExt[] = {F::RemoteConfigManifest, F::Usersettings};
constexpr FeatureId kWatchDirectories[] = {F::Usersettings, F::WatchDirectoriesSettings, F::Mediapresets,
                                           F::RemoteConfigManifest, F::Ext, F::Mf};

// Two ids give "feature_ext, feature_mf"; an empty list gives an empty string.
std::string join_names(const std::vector<FeatureId>& ids) {
  std::string out;
  for (FeatureId id : ids) {
    if (!out.empty()) out += ", ";
    out += as_str(id);
  }
  return out;
}

std::string feature_text(FeatureId id) { return "feature=" + std::string(as_str(id)); }

// ---------------------------------------------------------------- the runner

// How one feature's task ended: the operation's outcome, or the description
// of the task's own failure.
struct Done {
  FeatureId id = F::RemoteConfigManifest;
  // Left empty when the operation threw; task_failure then holds the text instead.
  std::optional<Result<bool>> outcome;
  std::string task_failure;
};

// The delegate lives in this frame until its operation has finished.
runtime::Task<Done> run_node(std::unique_ptr<FeatureInitDelegate> delegate, FeatureId id, shell::App* app) {
  Done done;
  done.id = id;
  // A throw is turned into a Done that still carries the feature's id. If it escaped, run_graph()
  // would get a failure without an identity and skip it, and the feature's dependants, seeing it
  // neither finished nor failed, would be put down as a cycle.
  std::exception_ptr thrown;
  try {
    runtime::Task<Result<bool>> operation = delegate->initialise(*app);
    Result<bool> outcome = co_await std::move(operation);
    done.outcome.emplace(std::move(outcome));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    runtime::report_panic(thrown);
    done.task_failure = "task panicked with message \"" + runtime::panic_info(thrown).message + "\"";
  }
  co_return done;
}

// A feature that has not started. Its entry leaves the map when its task is spawned or when it is
// given up with an error.
struct Pending {
  std::unique_ptr<FeatureInitDelegate> delegate;
  std::vector<FeatureId> dependencies;
};

// ---------------------------------------------------------------- the routines

runtime::Task<Result<bool>> init_remote_config_manifest(
    std::shared_ptr<const remote_config_manifest::storage::Storage> store) {
  // The answer picks the result: true becomes success, false becomes skipped. Either way the
  // feature counts as finished, so its dependants may start.
  CO_TRY_VOID(co_await store->init());
  co_return true;
}

// Only the table: the rest of analytics waits for the initialisation task.
runtime::Task<Result<bool>> init_analytics(std::shared_ptr<const analytics::storage::Storage> store) {
  CO_TRY_VOID(co_await store->init_table());
  co_return false;
}

// The store's own answer is passed on, so the store decides between success and skipped.
runtime::Task<Result<bool>> init_ext(std::shared_ptr<const ext::storage::Storage> store) {
  co_return co_await store->init();
}

runtime::Task<Result<bool>> init_mediapresets(std::shared_ptr<const mediapresets::storage::Storage> store) {
  CO_TRY_VOID(co_await store->init());
  co_return true;
}

runtime::Task<Result<bool>> init_dependencies_metadata(
    std::shared_ptr<const deps::metadata_storage::MetadataStorage> store) {
  CO_TRY_VOID(co_await store->init());
  co_return true;
}

runtime::Task<Result<bool>> init_usersettings(std::shared_ptr<const usersettings::storage::Storage> store) {
  co_return co_await store->init();
}

// Answers false: the table is all there is to start.
runtime::Task<Result<bool>> init_watch_directories_settings(
    std::shared_ptr<const watchdirectories::storage::Storage> store) {
  CO_TRY_VOID(co_await store->init_table());
  co_return false;
}

// Once per process: a later run finds the runtime started and succeeds.
runtime::Task<Result<bool>> start_watch_directories(std::shared_ptr<watchdirectories::Handler> handler) {
  CO_TRY_VOID(watchdirectories::Handler::start(handler));
  co_return true;
}

// The provider is a by-value parameter because build_delegates() passes a temporary: the copy in
// the coroutine's frame lasts until init() has finished.
runtime::Task<Result<bool>> init_thumbnails(mediathumbs::Provider provider) {
  CO_TRY_VOID(co_await provider.init());
  co_return true;
}

// A feature of the fixed table: its id, the table's dependencies and its routine.
class Node final : public FeatureInitDelegate {
 public:
  using Init = std::move_only_function<runtime::Task<Result<bool>>(shell::App&)>;
  Node(FeatureId id, Init init) : id_(id), init_(std::move(init)) {}
  FeatureId id() const override { return id_; }
  std::span<const FeatureId> dependencies() const override { return dependencies_of(id_); }
  runtime::Task<Result<bool>> initialise(shell::App& app) override { return init_(app); }

 private:
  FeatureId id_;
  Init init_;
};

}  // namespace

std::string_view as_str(FeatureId id) {
  switch (id) {
    case F::RemoteConfigManifest: return "feature_remote_config_manifest";
    case F::DependenciesMetadata: return "feature_dependencies_metadata";
    case F::Analytics: return "feature_analytics";
    case F::Ext: return "feature_ext";
    case F::Mediapresets: return "feature_mediapresets";
    case F::WatchDirectoriesSettings: return "feature_watch_directories_settings";
    case F::WatchDirectories: return "feature_watch_directories";
    case F::Usersettings: return "feature_usersettings";
    case F::Mf: return "feature_mf";
  }
  // Reached by a value outside the enumeration. Give each new id its own case above, since
  // by_name() uses these texts as keys and two ids with one text would collapse into one entry.
  return "feature_unknown";
}

std::span<const FeatureId> dependencies_of(FeatureId id) {
  switch (id) {
    case F::Analytics:
    case F::Mediapresets:
    case F::Usersettings: return kManifest;
    case F::Ext: return kExt;
    case F::WatchDirectories: return kWatchDirectories;
    // The manifest, the dependencies metadata, the watch directories settings and Mf land here: an
    // empty span, so they start in the first round.
    default: return {};
  }
}

// One row per feature built so far, in identifier order. A feature that is
// not built has no row; a row naming it as a dependency is refused by the
// graph check, so add a feature before its dependants.
Delegates build_delegates(shell::App& app) {
  Delegates out;
  // The lambdas added below are plain functions, not coroutines: each passes its captured pointer
  // by value to a routine, whose own frame then holds the store or handler while it is suspended.
  auto add = [&out](FeatureId id, Node::Init init) { out.push_back(std::make_unique<Node>(id, std::move(init))); };
  add(F::RemoteConfigManifest, [s = remote_config_manifest::storage::Storage::managed(app)](shell::App&) {
    return init_remote_config_manifest(s);
  });
  add(F::DependenciesMetadata,
      [s = app.state().get<deps::metadata_storage::MetadataStorage>()](shell::App&) {
        return init_dependencies_metadata(s);
      });
  add(F::Analytics, [s = analytics::storage::Storage::managed(app)](shell::App&) { return init_analytics(s); });
  add(F::Ext, [s = ext::storage::Storage::managed(app)](shell::App&) { return init_ext(s); });
  add(F::Mediapresets,
      [s = mediapresets::storage::Storage::managed(app)](shell::App&) { return init_mediapresets(s); });
  add(F::WatchDirectoriesSettings, [s = watchdirectories::storage::Storage::managed(app)](shell::App&) {
    return init_watch_directories_settings(s);
  });
  add(F::WatchDirectories, [h = app.state().get<watchdirectories::Handler>()](shell::App&) {
    return start_watch_directories(h);
  });
  add(F::Usersettings,
      [s = usersettings::storage::Storage::managed(app)](shell::App&) { return init_usersettings(s); });
  add(F::Mf, [](shell::App&) { return init_thumbnails(mediathumbs::Provider()); });
  return out;
}

runtime::Task<Results> run_graph(Delegates delegates, shell::App& app) {
  // Doubles as the verdict of the two checks below: an entry here before the scheduling loop means
  // the graph is refused and no feature starts. A refused graph's results name the offending
  // features, not the whole table.
  Results results;
  std::map<FeatureId, Pending> pending;
  for (auto& delegate : delegates) {
    const FeatureId id = delegate->id();
    const auto dependencies = delegate->dependencies();
    Pending entry;
    entry.dependencies.assign(dependencies.begin(), dependencies.end());
    entry.delegate = std::move(delegate);
    // The later delegate replaces the earlier one, which is dropped.
    if (auto [at, inserted] = pending.try_emplace(id); !inserted) {
      results[id] = BootstrapResult::error("init-graph-duplicate-feature", feature_text(id));
      at->second = std::move(entry);
    } else {
      at->second = std::move(entry);
    }
  }
  if (!results.empty()) co_return results;

  for (const auto& [id, entry] : pending) {
    std::vector<FeatureId> missing;
    for (FeatureId dependency : entry.dependencies)
      if (!pending.contains(dependency)) missing.push_back(dependency);
    // If the Usersettings row were taken out, Ext and WatchDirectories would each get an entry,
    // Ext's ending in "missing_dependencies=feature_usersettings", and the remaining features
    // would not start either.
    if (!missing.empty())
      results[id] = BootstrapResult::error("init-graph-missing-dependency",
                                           feature_text(id) + " missing_dependencies=" + join_names(missing));
  }
  if (!results.empty()) co_return results;

  std::set<FeatureId> finished;
  std::set<FeatureId> failed;
  runtime::JoinSet<Done> running;
  while (true) {
    // Every feature whose dependencies have all finished starts now.
    for (auto at = pending.begin(); at != pending.end();) {
      const auto& deps = at->second.dependencies;
      // all_of is true for an empty list, which is how the first round gets going. With the fixed
      // table, Analytics, Mediapresets and Usersettings follow once the manifest has finished, Ext
      // once Usersettings has too, and WatchDirectories after its six dependencies.
      if (std::all_of(deps.begin(), deps.end(), [&](FeatureId d) { return finished.contains(d); })) {
        running.spawn(run_node(std::move(at->second.delegate), at->first, &app));
        // Erased after the spawn, because the call still reads the delegate and the id from this
        // entry.
        at = pending.erase(at);
      } else {
        ++at;
      }
    }

    if (!running.empty()) {
      // Takes one ended task and goes back to the top, so a dependant starts as soon as its own
      // last dependency is done instead of waiting for everything that runs.
      std::optional<Result<Done>> next = co_await running.join_next();
      // A task that failed outside its own frame has no identity: ignored.
      if (!next || !*next) continue;
      Done done = std::move(**next);
      if (!done.outcome) {
        failed.insert(done.id);
        results[done.id] = BootstrapResult::error("init-task-error",
                                                  feature_text(done.id) + " error=" + done.task_failure);
      } else if (!*done.outcome) {
        failed.insert(done.id);
        results[done.id] = BootstrapResult::error("init-error", done.outcome->error().render());
      } else {
        finished.insert(done.id);
        // The first star opens the optional, the second the Result, leaving the operation's bool.
        results[done.id] = **done.outcome ? BootstrapResult::success() : BootstrapResult::skipped();
      }
      continue;
    }

    if (pending.empty()) break;

    // Nothing runs and nothing can start: first the features a failure blocks.
    bool blocked_any = false;
    // Repeats until a pass finds nothing, because each blocked feature joins the failed set and
    // may block others in turn. If Usersettings alone fails, Ext and WatchDirectories are
    // collected here while Analytics and Mediapresets keep their own results.
    while (true) {
      // Ids are gathered first, since erasing entries inside the range-for over pending would
      // invalidate its iterator.
      std::vector<FeatureId> collected;
      for (const auto& [id, entry] : pending)
        if (std::any_of(entry.dependencies.begin(), entry.dependencies.end(),
                        [&](FeatureId d) { return failed.contains(d); }))
          collected.push_back(id);
      if (collected.empty()) break;
      blocked_any = true;
      for (FeatureId id : collected) {
        // Read before the erase below destroys the list. The failed set grows during the pass, so
        // a later feature's text can also name one that was blocked just before it.
        std::vector<FeatureId> failed_dependencies;
        for (FeatureId d : pending.at(id).dependencies)
          if (failed.contains(d)) failed_dependencies.push_back(d);
        pending.erase(id);
        failed.insert(id);
        results[id] = BootstrapResult::error(
            "init-dependency-blocked", feature_text(id) + " failed_dependencies=" + join_names(failed_dependencies));
      }
    }
    if (blocked_any) continue;

    // What is left waits on itself.
    for (const auto& [id, entry] : pending) {
      // With A waiting on B and B on A, both get this error. So does a feature outside the loop
      // that depends on one of them, as its dependency has neither finished nor failed by now.
      failed.insert(id);
      results[id] = BootstrapResult::error("init-dependency-cycle",
                                           feature_text(id) + " dependencies=" + join_names(entry.dependencies));
    }
    pending.clear();
  }
  co_return results;
}

BootstrapResults by_name(const Results& results) {
  BootstrapResults out;
  for (const auto& [id, result] : results) out.emplace(std::string(as_str(id)), result);
  return out;
}

runtime::Task<bool> run(Bootrstrapper bootstrapper) {
  // Forced, so the stage is announced even when the last text sent was the same.
  bootstrapper.emit_state(status::ValidationCritical{}, true);
  analytics::record_startup_checkpoint("delegate-critical-parallel-init-before");
  Delegates delegates = bootstrapper.build_delegates();
  runtime::Task<Results> graph = run_graph(std::move(delegates), bootstrapper.app());
  const Results results = co_await std::move(graph);
  BootstrapResults named = by_name(results);
  // The queue may take files now, and those opened before it existed go to
  // it, whatever the results.
  if (auto handler = bootstrapper.app().state().try_get<mf::Handler>()) {
    // Passing the handler to the spawned coroutine leaves this function free to go on; whether the
    // spawn was accepted has no bearing on the answer.
    handler->started();
    (void)bootstrapper.app().spawn(mf::handle_deferred_files(handler));
  }
  analytics::record_startup_checkpoint("delegate-critical-parallel-init-done");

  const bool failed =
      std::any_of(named.begin(), named.end(), [](const auto& entry) { return entry.second.is_error(); });
  if (!failed) co_return true;
  status::ValidationCriticalError error_status;
  error_status.message = "some-statuses-failed";
  // Copied rather than moved, because the report's details below are built from the same map.
  error_status.statuses = named;
  bootstrapper.emit_state(Status(std::move(error_status)), false);
  nlohmann::json details{{"statuses", to_json_value(named)}};
  delegate_errors::report(bootstrapper, Error::msg("one-of-critical-bootstrapper-initialise-failed"),
                          std::move(details));
  // Makes Bootrstrapper::run() skip the dependency stages and finish with the stage "critical".
  co_return false;
}

}  // namespace quenlo::features::bootstrap::delegate_critical
