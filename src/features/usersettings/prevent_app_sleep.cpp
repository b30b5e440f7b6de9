/*
 * Decides when the idle inhibitor is held, and makes sure that one update at a time touches it. An
 * event goes from the listener through parsing into the mailbox, and at most one waiting job then
 * takes the newest status and applies it with the stored setting. The setter and the start-up go
 * through the same queue but ask for the queue's current activity instead. Runtime carries the
 * lock, the mailbox and the inhibitor, and copies of the member share it.
 */
#include "features/usersettings/prevent_app_sleep.hpp"

#include <string>
#include <utility>

#include "runtime/runtime.hpp"

namespace quenlo::features::usersettings::prevent_app_sleep {

namespace {

constexpr std::string_view kAssertionType = "PreventUserIdleSystemSleep";

Result<platform::SleepBlocker> acquire_blocker() { return platform::SleepBlocker::acquire(kWho, kWhy); }

// Call with the queue held.
runtime::Task<Result<void>> evaluate_queued(Service member, bool enabled) {
  auto queue = member.app->state().get<QueueActivity>();
  // A failure here returns before update is reached, so an inhibitor already held stays held.
  CO_TRY_CTX(ProcessingActivity activity, queue->current(), "prevent-app-sleep-calculate-processing-status");
  co_return co_await member.runtime->update(enabled, activity);
}

}  // namespace

runtime::Task<Result<void>> Runtime::update(bool enabled, ProcessingActivity activity) {
  // With the setting on, Busy goes on to acquire, while Idle and Done release; with it off, even
  // Busy releases. Resetting an empty blocker does nothing.
  if (!(enabled && activity == ProcessingActivity::Busy)) {
    blocker_.reset();
    co_return Result<void>{};
  }
  if (blocker_) co_return Result<void>{};
  // When acquiring fails, blocker_ stays empty, so the next Busy update tries again.
  CO_TRY_CTX(platform::SleepBlocker acquired, co_await runtime::spawn_blocking(acquire_blocker),
             "Could not prevent power save mode for option " + std::string(kAssertionType),
             "prevent-app-sleep-runtime-start");
  blocker_.emplace(std::move(acquired));
  co_return Result<void>{};
}

bool Runtime::post(ProcessingActivity activity) {
  std::lock_guard lock(mailbox_mutex_);
  pending_ = activity;
  // If Busy and then Done arrive before the job runs, the first post returns true and starts it,
  // the second returns false, and the job finds only Done.
  return !std::exchange(draining_, true);
}

std::optional<ProcessingActivity> Runtime::take() {
  std::lock_guard lock(mailbox_mutex_);
  // Cleared before the status is applied, so a post that arrives during the update starts a new
  // job, which then waits for the queue.
  draining_ = false;
  return std::exchange(pending_, std::nullopt);
}

void Runtime::abandon_drain() {
  std::lock_guard lock(mailbox_mutex_);
  // The pending status is left in place. The next post overwrites it and, with the mark cleared,
  // returns true and so starts a job again.
  draining_ = false;
}

runtime::Task<bool> get_enabled(Service member) {
  co_return co_await member.storage.get(settings::prevent_app_sleep_enabled);
}

runtime::Task<Result<void>> evaluate(Service member, bool enabled) {
  runtime::AsyncMutex::Guard queued = co_await member.runtime->queue().lock();
  co_return co_await evaluate_queued(member, enabled);
}

runtime::Task<Result<void>> set_enabled(Service member, bool enabled) {
  runtime::AsyncMutex::Guard queued = co_await member.runtime->queue().lock();
  // Calls the queued form because the guard is already held here; evaluate would ask for the same
  // lock a second time.
  CO_TRY_VOID(co_await evaluate_queued(member, enabled));
  co_return co_await member.storage.set(settings::prevent_app_sleep_enabled, enabled);
}

shell::ListenerId listen_media_state(const Service& member) {
  return member.app->listen(std::string(kMediaStateEvent),
                            [member](const shell::Event& event) { on_media_state_event(member, event); });
}

void on_media_state_event(const Service& member, const shell::Event& event) {
  auto queue = member.app->state().get<QueueActivity>();
  Result<std::optional<ProcessingActivity>> parsed = queue->parse(event.text.str());
  if (!parsed) {
    member.app->report_error("prevent-app-sleep-observer-parse-error", parsed.error());
    return;
  }
  if (!*parsed) return;
  // The spawn is tried only when post asks for a job. If it is refused, the mark must be
  // withdrawn, or later posts would keep waiting for a job that does not exist.
  if (member.runtime->post(**parsed) && !member.app->spawn(observer_update_task(member)))
    member.runtime->abandon_drain();
}

runtime::Task<void> observer_update_task(Service member) {
  runtime::AsyncMutex::Guard queued = co_await member.runtime->queue().lock();
  // Taken only once the lock is held, so a status that arrived while this job waited its turn is
  // the one applied.
  const std::optional<ProcessingActivity> activity = member.runtime->take();
  if (!activity) co_return;
  // Read under the lock too, so a setter ahead in the queue has already stored its value.
  const bool enabled = co_await member.storage.get(settings::prevent_app_sleep_enabled);
  if (Result<void> updated = co_await member.runtime->update(enabled, *activity); !updated)
    member.app->report_error("prevent-app-sleep-observer-update-error", updated.error());
}

}  // namespace quenlo::features::usersettings::prevent_app_sleep
