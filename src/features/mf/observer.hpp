#pragma once
// Follows the job engine: every job event refreshes the web UI's state of
// the queue, and every one but a plain change first lets the scheduling pass
// hand freed slots to waiting files; events that arrived together share one
// pass.
#include <memory>

#include "features/ext/engine/job_event.hpp"
#include "features/mf/fwd.hpp"
#include "features/mf/progress_pace.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf::observer {

// Runs until every sender of the events is gone. A failing pass is
// reported ("observe-executor-events-trigger") and does not stop it. Progress
// ticks reach the windows at the pace's rate.
runtime::Task<void> observe_executor_events(std::shared_ptr<Handler> handler,
                                            runtime::UnboundedReceiver<ext::engine::JobEvent> events,
                                            ProgressPace::Options pace = {});

}  // namespace quenlo::features::mf::observer
