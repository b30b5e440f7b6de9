#pragma once
// Keeps the system from idling into sleep while files are processed and the
// user wants it: one idle inhibitor, held exactly while the setting is on and
// the queue is busy. Three things re-evaluate that rule: the observer of the
// queue's combined state, the setter and the start-up.
//
// Order: every update is a job of one serial queue. The observer's callback
// only parses and leaves the status in a one-slot mailbox (a newer status
// replaces one still waiting); the setter's evaluate-then-store is one job,
// so no observer update falls between them and no older status is applied
// after a newer one.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "features/usersettings/storage.hpp"
#include "platform/sleep_blocker.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings::prevent_app_sleep {

inline constexpr std::string_view kMediaStateEvent = "media-handler-combined-state-all";
// What logind is told.
inline constexpr std::string_view kWho = "Quenlo";
inline constexpr std::string_view kWhy = "Power Save Blocker";

// What the rule needs to know of the queue.
enum class ProcessingActivity { Idle, Busy, Done };

// What the rule reads of the media-files queue, which sits above the
// settings: registered as managed state by the setup hook.
struct QueueActivity {
  // The activity of all files now.
  std::function<Result<ProcessingActivity>()> current;
  // One combined-state payload (its JSON text); none for "" and "{}".
  std::function<Result<std::optional<ProcessingActivity>>(std::string_view payload)> parse;
};

// The one sleep-prevention state of the application, shared by every copy of
// the member.
class Runtime {
 public:
  // Every update runs while this is held, in arrival order.
  runtime::AsyncMutex& queue() { return queue_; }
  // Takes the inhibitor when `enabled` and Busy and none is held; releases a
  // held one otherwise. Call with the queue held.
  runtime::Task<Result<void>> update(bool enabled, ProcessingActivity activity);

  // The mailbox: true when the caller must start a job to drain it.
  bool post(ProcessingActivity activity);
  // The newest status waiting, if any; the next post starts a new job.
  std::optional<ProcessingActivity> take();
  // For a job that could not be started.
  void abandon_drain();

 private:
  runtime::AsyncMutex queue_;
  // Touched only with the queue held.
  std::optional<platform::SleepBlocker> blocker_;
  std::mutex mailbox_mutex_;
  std::optional<ProcessingActivity> pending_;
  bool draining_ = false;
};

// The prevent-sleep member of the settings service; copies share the runtime.
struct Service {
  shell::App* app;
  storage::Storage storage;
  std::shared_ptr<Runtime> runtime;
};

// The stored setting; unset or unreadable: false.
runtime::Task<bool> get_enabled(Service member);
// Applies the rule to the queue's current activity with `enabled` (not the
// stored value). A status that cannot be computed fails with
// "prevent-app-sleep-calculate-processing-status".
runtime::Task<Result<void>> evaluate(Service member, bool enabled);
// Evaluates with `enabled`, then stores it; one job of the queue. Nothing is
// stored when the evaluation fails.
runtime::Task<Result<void>> set_enabled(Service member, bool enabled);

// Registers the observer (once per application: the service's creation does it).
shell::ListenerId listen_media_state(const Service& member);
// The observer's callback for one event.
void on_media_state_event(const Service& member, const shell::Event& event);
// Applies the newest status waiting with the stored setting.
runtime::Task<void> observer_update_task(Service member);

}  // namespace quenlo::features::usersettings::prevent_app_sleep
