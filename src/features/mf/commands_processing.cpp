/*
 * Starts, re-announces and cancels the queue's work for the web UI through the handler. Starting
 * and cancelling a single file hold the handler's operations lock until they return, so the two do
 * not interleave; the other commands do not take it here. Cancelling a single file marks it first,
 * then stops or removes its job, and emits the state last.
 */
#include "features/mf/commands_processing.hpp"

#include <utility>

#include "corvane/config/models.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "features/ext/engine/state.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mf/handler.hpp"

namespace quenlo::features::mf::commands {

runtime::Task<Result<void>> trigger_processing(std::shared_ptr<Handler> handler,
                                               std::shared_ptr<const corvane::config::models::QuenloConfig> config,
                                               std::string window) {
  const bool forward_errors = window != config->app_windows.main.label();
  MediaFilesTriggerSource source{features::analytics::events::trigger_source::WebBottomBarCompressButton{}};
  runtime::AsyncMutex::Guard guard = co_await handler->lock_operations();
  auto triggered = co_await Handler::trigger(handler, std::move(source), forward_errors);
  if (!triggered && frontend_events::is_missing_extension_variable_error(triggered.error())) co_return Result<void>{};
  co_return triggered;
}

runtime::Task<Result<void>> force_request_media_files_state(std::shared_ptr<Handler> handler) {
  handler->emit_state_to_frontend(true);
  co_return Result<void>{};
}

runtime::Task<Result<void>> cancel_all_files(bool force, std::shared_ptr<Handler> handler) {
  CancelJobReason reason = CancelJobReason::make("cancel-all-from-frontend");
  co_return co_await Handler::cancel_all(handler, std::move(reason), force, true);
}

runtime::Task<Result<void>> cancel_single_file(std::string id, bool force, std::shared_ptr<Handler> handler) {
  runtime::AsyncMutex::Guard guard = co_await handler->lock_operations();
  const CancelJobReason root = CancelJobReason::make("cancel-single-from-frontend");
  // The mark and the cleared durations come before any await on the job, so they stay in place
  // even when a step below fails and returns early.
  handler->mark(id, Handler::Mark::Cancelled);
  handler->engine()->durations.clear(id);
  const bool busy = handler->engine()->jobs.is_busy(id);
  if (busy) {
    // Each step's reason is made on behalf of `root`, so it names its own branch and still ties
    // back to this command.
    CancelJobReason stop = CancelJobReason::on_behalf_of("cancel_job::busy", root);
    CO_TRY_VOID(co_await Handler::cancel_busy_job(handler, std::move(stop), id, false));
    // Removal follows the stop because remove_idle_job is for a job that no longer runs. If the
    // stop fails, the command returns before the removal and the state event.
    if (force) {
      CancelJobReason remove = CancelJobReason::on_behalf_of("cancel_job::busy::force", root);
      CO_TRY_VOID(co_await Handler::remove_idle_job(handler, std::move(remove), id, true));
    }
  } else {
    CancelJobReason remove = CancelJobReason::on_behalf_of("cancel_job::not_busy", root);
    CO_TRY_VOID(co_await Handler::remove_idle_job(handler, std::move(remove), id, true));
  }
  handler->emit_state_to_frontend(false);
  co_return Result<void>{};
}

}  // namespace quenlo::features::mf::commands
