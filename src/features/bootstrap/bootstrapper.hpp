#pragma once
// The one start-up preparation of the process: the critical features first,
// then the dependency stages: validation, download when needed, validation. Its statuses reach the web UI
// as "bootstrapper-statuses"; whether the last run ended with every
// dependency valid is kept in its table across starts.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/config_change/mediator.hpp"
#include "features/bootstrap/delegate_critical.hpp"
#include "features/bootstrap/status/status.hpp"
#include "features/bootstrap/storage.hpp"
#include "features/deps/downloader.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::bootstrap {

inline constexpr std::string_view kStatusesEvent = "bootstrapper-statuses";
// What the last emitted text starts as: with blanks that the compact writer
// never produces, so the first status always counts as changed.
inline constexpr std::string_view kInitialEmittedText = "{ \"type\": \"VALIDATION_CRITICAL\" }";

// Builds the critical stage's delegates for one run.
using DelegateFactory = std::function<delegate_critical::Delegates(shell::App&)>;

// Cheap to copy: copies share every flag and lock.
class Bootrstrapper {
 public:
  // Without a downloader there are no dependencies to check: a run ends with
  // its critical stage (the critical stage's own tests).
  Bootrstrapper(shell::App& app, storage::Storage storage,
                DelegateFactory delegates = delegate_critical::build_delegates,
                std::optional<deps::downloader::Downloader> downloader = std::nullopt);
  static std::shared_ptr<Bootrstrapper> managed(const shell::App& app);

  // Creates the table, emits the current status again, reads the cached
  // validation result and starts a run when idle. Answers the cached value.
  runtime::Task<Result<bool>> initialise() const;
  // The bootstrap run; started only by initialise().
  static runtime::Task<void> run(Bootrstrapper self, bool cached);
  // Starts a dependency re-check now, or remembers one for when the present
  // activity ends.
  void request_dependency_recheck() const;
  static runtime::Task<void> run_dependency_stages(Bootrstrapper self);
  // Re-checks on each dependency-list change until the channel closes.
  static runtime::Task<void> watch_manifest_changes(Bootrstrapper self,
                                                    runtime::Receiver<corvane::config_change::ChangeKind> changes);

  // The one way a status reaches the web UI: a repeat of the last emitted
  // text is sent only when forced.
  void emit_state(const Status& status, bool force) const;
  std::optional<Status> current_status() const;
  // Whole milliseconds since the present run began; -1 without a run.
  __int128 elapsed_millis() const;

  shell::App& app() const { return *app_; }
  const storage::Storage& storage() const { return shared_->storage; }
  delegate_critical::Delegates build_delegates() const { return shared_->delegates(*app_); }
  // A copy of the managed downloader: its busy flag is the one all share.
  const deps::downloader::Downloader& downloader() const { return *shared_->downloader; }
  // How long a stage's forwarder pauses between snapshots when the run
  // shows no progress; tests shorten it.
  std::chrono::milliseconds forward_pause() const { return shared_->forward_pause.load(); }
  void set_forward_pause(std::chrono::milliseconds pause) const { shared_->forward_pause.store(pause); }
  bool run_active() const { return shared_->run_active.load(); }
  bool recheck_active() const { return shared_->recheck_active.load(); }

 private:
  struct Shared {
    Shared(storage::Storage s, DelegateFactory d, std::optional<deps::downloader::Downloader> l)
        : storage(std::move(s)), delegates(std::move(d)), downloader(std::move(l)) {}
    storage::Storage storage;
    DelegateFactory delegates;
    std::optional<deps::downloader::Downloader> downloader;
    std::atomic<std::chrono::milliseconds> forward_pause{std::chrono::milliseconds(200)};
    std::atomic<bool> run_active{false};
    std::atomic<bool> recheck_active{false};
    std::atomic<bool> recheck_requested{false};
    std::mutex current_status_mutex;
    std::optional<Status> current_status;
    std::mutex started_at_mutex;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::mutex last_emitted_mutex;
    std::string last_emitted_json{kInitialEmittedText};
  };

  enum class StagesEnd { AllValid, DownloadFailed, ValidationAfterDownloadFailed };
  // Validation, download when needed, validation again.
  static runtime::Task<StagesEnd> dependency_stages(Bootrstrapper self, bool show);
  static runtime::Task<void> reconcile_error(Bootrstrapper self, std::string substage);
  static runtime::Task<void> finish_with_success(Bootrstrapper self, bool show);
  static runtime::Task<void> finish_with_error(Bootrstrapper self, std::string stage);
  runtime::Task<void> set_cached_validation_success(bool success) const;
  void set_started_at(std::optional<std::chrono::steady_clock::time_point> at) const;
  // Starts the re-check that was asked for while busy.
  void take_requested_recheck() const;

  shell::App* app_;
  std::shared_ptr<Shared> shared_;
};

// Sends "bootstrapper-statuses" with the status object as its payload.
void emit_statuses(shell::App& app, const std::string& json_text);

}  // namespace quenlo::features::bootstrap
