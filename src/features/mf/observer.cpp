#include "features/mf/observer.hpp"

#include <optional>
#include <utility>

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
  while (true) {
    std::optional<ext::engine::JobEvent> event = co_await events.recv();
    if (!event) break;
    if (event->kind != ext::engine::JobEvent::Kind::Changed) {
      co_await analytics::track_execution_finished_if_completed(*handler);
      auto pass = co_await reschedule(handler);
      if (!pass) {
        shell::App& app = handler->app();
        app.report_error(kTriggerError, pass.error());
        (void)frontend_events::emit_core_error(app, kTriggerError, pass.error(), pass.error().render());
      }
    }
    pace.job_changed(event->job_id, handler->engine()->jobs.get(event->job_id));
  }
}

}  // namespace quenlo::features::mf::observer
