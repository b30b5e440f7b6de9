/*
 * Drains the job engine's event channel in batches and turns each batch into at most one
 * scheduling pass plus progress updates. The loop waits for one event, takes whatever else is
 * already queued, runs the pass if some event is more than a plain change, then hands each job's
 * current state to the pace. The pass needs the handler's operations lock, so it goes through a
 * helper that takes the lock first.
 */
#include "features/mf/observer.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "features/ext/engine/state.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mf/analytics_tracking.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/trigger.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf::observer {

namespace {

constexpr std::string_view kTriggerError = "observe-executor-events-trigger";

// A non-forced pass under the operations lock.
runtime::Task<Result<void>> reschedule(std::shared_ptr<Handler> handler) {
  // Lives until this coroutine ends, so the lock is held across the awaited pass as well.
  runtime::AsyncMutex::Guard guard = co_await handler->lock_operations();
  co_return co_await trigger::trigger_execution(handler, false);
}

}  // namespace

runtime::Task<void> observe_executor_events(std::shared_ptr<Handler> handler,
                                            runtime::UnboundedReceiver<ext::engine::JobEvent> events,
                                            ProgressPace::Options pace_options) {
  // A late trailing state does not keep the handler alive.
  std::weak_ptr<const Handler> weak = handler;
  ProgressPace pace(std::move(pace_options), [weak] {
    if (const std::shared_ptr<const Handler> self = weak.lock()) self->emit_state_to_frontend(false);
  });
  // Separate from the inner loop's break: when the channel closes during draining, the batch
  // gathered so far is still handled before the loop ends.
  bool open = true;
  while (open) {
    std::optional<ext::engine::JobEvent> event = co_await events.recv();
    if (!event) break;
    // What arrived during the last pass shares the next one: a pass looks
    // at every file, so one per event would only repeat it.
    std::vector<ext::engine::JobEvent> batch;
    batch.push_back(std::move(*event));
    while (events.ready()) {
      std::optional<ext::engine::JobEvent> more = co_await events.recv();
      if (!more) {
        open = false;
        break;
      }
      batch.push_back(std::move(*more));
    }
    const bool freed = std::ranges::any_of(
        batch, [](const ext::engine::JobEvent& e) { return e.kind != ext::engine::JobEvent::Kind::Changed; });
    if (freed) {
      co_await analytics::track_execution_finished_if_completed(*handler);
      auto pass = co_await reschedule(handler);
      if (!pass) {
        shell::App& app = handler->app();
        app.report_error(kTriggerError, pass.error());
        ignore_error(frontend_events::emit_core_error(app, kTriggerError, pass.error(), pass.error().render()),
                     "the error is tracked already");
      }
    }
    // Runs even after a failed pass. The state is read now, not when the event was sent, so two
    // events of one job in a batch report the same state.
    for (const ext::engine::JobEvent& e : batch) pace.job_changed(e.job_id, handler->engine()->jobs.get(e.job_id));
  }
}

}  // namespace quenlo::features::mf::observer
