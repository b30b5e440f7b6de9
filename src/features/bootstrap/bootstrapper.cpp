/*
 * Drives start-up as a chain of coroutines that share one block of flags, locks and status texts.
 * initialise() prepares the table and, when it wins the run flag, spawns run(), which goes through
 * the critical stage, the dependency stages and one of two finishers. A finisher stores the
 * outcome, clears the flag and then starts a re-check that was asked for meanwhile. Re-checks
 * repeat the dependency stages alone, under a flag of their own. The spawned coroutines take the
 * object by value, so each frame holds a share of the state until it ends.
 */
#include "features/bootstrap/bootstrapper.hpp"

#include "features/analytics/tracker.hpp"
#include "features/bootstrap/delegate_deps_download.hpp"
#include "features/bootstrap/delegate_deps_validate.hpp"
#include "features/bootstrap/delegate_errors.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/memory.hpp"

namespace quenlo::features::bootstrap {

Bootrstrapper::Bootrstrapper(shell::App& app, storage::Storage storage, DelegateFactory delegates,
                             std::optional<deps::downloader::Downloader> downloader)
    : app_(&app),
      shared_(std::make_shared<Shared>(std::move(storage), std::move(delegates), std::move(downloader))) {}

std::shared_ptr<Bootrstrapper> Bootrstrapper::managed(const shell::App& app) {
  return app.state().get<Bootrstrapper>();
}

// ---------------------------------------------------------------- statuses

void emit_statuses(shell::App& app, const std::string& json_text) {
  app.emit(kStatusesEvent, shell::JsonText(json_text));
}

// The status is recorded before the comparison, so current_status() sees it even when nothing is
// sent. Forcing skips the test but not the bookkeeping: a forced text is remembered too, and the
// same text unforced right after it is dropped.
void Bootrstrapper::emit_state(const Status& status, bool force) const {
  {
    std::lock_guard lock(shared_->current_status_mutex);
    shared_->current_status = status;
  }
  auto text = to_json_text(status);
  if (!text) return;  // dropped without a report: these forms always serialise
  bool changed = false;
  {
    std::lock_guard lock(shared_->last_emitted_mutex);
    if (shared_->last_emitted_json != *text) {
      shared_->last_emitted_json = *text;
      changed = true;
    }
  }
  if (!force && !changed) return;
  emit_statuses(*app_, *text);
}

std::optional<Status> Bootrstrapper::current_status() const {
  std::lock_guard lock(shared_->current_status_mutex);
  return shared_->current_status;
}

// The start time is copied out under its lock and the sum is done on the copy. Fractions are cut,
// so 1999.9 ms gives 1999.
__int128 Bootrstrapper::elapsed_millis() const {
  std::optional<std::chrono::steady_clock::time_point> started;
  {
    std::lock_guard lock(shared_->started_at_mutex);
    started = shared_->started_at;
  }
  if (!started) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *started).count();
}

void Bootrstrapper::set_started_at(std::optional<std::chrono::steady_clock::time_point> at) const {
  std::lock_guard lock(shared_->started_at_mutex);
  shared_->started_at = at;
}

// ---------------------------------------------------------------- the run

runtime::Task<Result<bool>> Bootrstrapper::initialise() const {
  if (auto created = co_await shared_->storage.init_table(); !created) {
    Error error = std::move(created).error().context("bootstrapper-store-init-table");
    delegate_errors::report(*this, error, nlohmann::json{{"stage", "storage_init"}});
    co_return fail(std::move(error));
  }
  // Forced, because a web UI that attaches again needs the present status although its text equals
  // the last one sent. Before the first status there is nothing to repeat.
  if (auto current = current_status()) emit_state(*current, true);
  auto cached = co_await shared_->storage.get_cached_validation_success();
  if (!cached) {
    Error error = std::move(cached).error().context("bootstrapper-store-get-cached-validation-success");
    delegate_errors::report(*this, error, nlohmann::json{{"stage", "storage_init"}});
    co_return fail(std::move(error));
  }
  // With several callers at once the exchange lets one start the run; the others just answer the
  // cached value. A refused spawn gives the flag back, as no finisher will run to clear it.
  if (!shared_->run_active.load() && !shared_->recheck_active.load()) {
    bool idle = false;
    if (shared_->run_active.compare_exchange_strong(idle, true) && !app_->spawn(run(*this, *cached)))
      shared_->run_active.store(false);
  }
  co_return *cached;
}

runtime::Task<void> Bootrstrapper::run(Bootrstrapper self, bool cached) {
  self.set_started_at(std::chrono::steady_clock::now());
  runtime::Task<bool> critical = delegate_critical::run(self);
  if (!co_await std::move(critical)) {
    runtime::Task<void> finish = finish_with_error(self, "critical");
    co_await std::move(finish);
    co_return;
  }
  // A cached success turns show off: the web UI gets Success right after the critical stage, while
  // the dependencies are still checked behind it. Without one, show is true and Success waits for
  // the last stage.
  const bool show = !cached;
  if (cached) self.emit_state(status::Success{}, true);
  runtime::Task<StagesEnd> stages = dependency_stages(self, show);
  const StagesEnd end = co_await std::move(stages);
  if (end == StagesEnd::AllValid) {
    runtime::Task<void> finish = finish_with_success(self, show);
    co_await std::move(finish);
  } else {
    runtime::Task<void> finish = finish_with_error(
        self, end == StagesEnd::DownloadFailed ? "deps_download" : "deps_validate_after_download");
    co_await std::move(finish);
  }
}

runtime::Task<Bootrstrapper::StagesEnd> Bootrstrapper::dependency_stages(Bootrstrapper self, bool show) {
  // No downloader counts as all valid, and this test also guards downloader(), which dereferences
  // the optional unchecked.
  if (!self.shared_->downloader) co_return StagesEnd::AllValid;
  using Kind = delegate_deps_validate::Outcome::Kind;
  runtime::Task<delegate_deps_validate::Outcome> before = delegate_deps_validate::run(self, show, false);
  delegate_deps_validate::Outcome validated = co_await std::move(before);
  if (validated.kind == Kind::AllValid) co_return StagesEnd::AllValid;
  runtime::Task<bool> download = delegate_deps_download::run(self, std::move(validated.statuses), show);
  if (!co_await std::move(download)) co_return StagesEnd::DownloadFailed;
  runtime::Task<delegate_deps_validate::Outcome> after = delegate_deps_validate::run(self, show, true);
  const delegate_deps_validate::Outcome again = co_await std::move(after);
  co_return again.kind == Kind::Failed ? StagesEnd::ValidationAfterDownloadFailed : StagesEnd::AllValid;
}

runtime::Task<void> Bootrstrapper::finish_with_success(Bootrstrapper self, bool show) {
  co_await self.set_cached_validation_success(true);
  self.emit_state(status::Success{}, true);
  // The start's peak (licences texts read, records written, pages checked)
  // is behind us: what it freed goes back to the system.
  utils::give_back_free_memory();
  // Measured before set_started_at(nullopt) below, after which elapsed_millis() answers -1. Runs
  // that began with a cached success send no such event.
  if (show) {
    analytics::events::BootstrapSuccess success;
    success.duration_millis = self.elapsed_millis();
    analytics::tracker::track(self.app(), success);
  }
  self.shared_->run_active.store(false);
  self.set_started_at(std::nullopt);
  self.take_requested_recheck();
}

runtime::Task<void> Bootrstrapper::finish_with_error(Bootrstrapper self, std::string stage) {
  // Storing false makes the next start show its progress again, since run() derives show from this
  // value.
  co_await self.set_cached_validation_success(false);
  analytics::events::BootstrapError error;
  error.stage = std::move(stage);
  error.duration_millis = self.elapsed_millis();
  analytics::tracker::track(self.app(), std::move(error));
  // The flag must fall before take_requested_recheck(): with it still up,
  // request_dependency_recheck() would put the request back and return, and no re-check would
  // start.
  self.shared_->run_active.store(false);
  self.set_started_at(std::nullopt);
  self.take_requested_recheck();
}

// A failed write is reported and then swallowed, so the caller's closing steps, above all clearing
// its flag, still happen.
runtime::Task<void> Bootrstrapper::set_cached_validation_success(bool success) const {
  auto written = co_await shared_->storage.set_cached_validation_success(success);
  if (!written) {
    Error error = std::move(written).error().context("bootstrapper-store-set-cached-validation-success");
    delegate_errors::report(*this, error, nlohmann::json{{"stage", "cache_validation_success"}, {"success", success}});
  }
}

// ---------------------------------------------------------------- re-checks

void Bootrstrapper::request_dependency_recheck() const {
  // The request is one flag, not a count: three changes during a run lead to one re-check after
  // it. The re-check flag is taken by exchange, so two idle callers cannot both spawn the stages.
  bool idle = false;
  if (shared_->run_active.load() || shared_->recheck_active.load() ||
      !shared_->recheck_active.compare_exchange_strong(idle, true)) {
    shared_->recheck_requested.store(true);
    return;
  }
  if (!app_->spawn(run_dependency_stages(*this))) shared_->recheck_active.store(false);
}

runtime::Task<void> Bootrstrapper::run_dependency_stages(Bootrstrapper self) {
  // No progress statuses: show is false throughout.
  runtime::Task<StagesEnd> stages = dependency_stages(self, false);
  const StagesEnd end = co_await std::move(stages);
  if (end == StagesEnd::AllValid) {
    co_await self.set_cached_validation_success(true);
  } else {
    runtime::Task<void> failed = reconcile_error(
        self, end == StagesEnd::DownloadFailed ? "deps_download" : "deps_validate_after_download");
    co_await std::move(failed);
  }
  self.shared_->recheck_active.store(false);
  self.take_requested_recheck();
}

runtime::Task<void> Bootrstrapper::reconcile_error(Bootrstrapper self, std::string substage) {
  co_await self.set_cached_validation_success(false);
  nlohmann::json details{{"stage", "deps_reconcile_after_manifest_refresh"}, {"substage", substage}};
  delegate_errors::report(self, Error::msg("deps-reconcile-after-manifest-refresh-failed substage=" + substage),
                          std::move(details));
}

void Bootrstrapper::take_requested_recheck() const {
  if (shared_->recheck_requested.exchange(false)) request_dependency_recheck();
}

runtime::Task<void> Bootrstrapper::watch_manifest_changes(Bootrstrapper self,
                                                          runtime::Receiver<corvane::config_change::ChangeKind> changes) {
  while (true) {
    // request_dependency_recheck() spawns or notes and returns, so the loop is back at recv()
    // without waiting for the stages. Other kinds are read and passed over.
    auto kind = co_await changes.recv();
    if (!kind) break;
    if (*kind == corvane::config_change::ChangeKind::DependenciesChanged) self.request_dependency_recheck();
  }
}

}  // namespace quenlo::features::bootstrap
