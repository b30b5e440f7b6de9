#pragma once
// Follows the job engine: every notification refreshes the web UI's state of
// the queue, and every one but "queued, pending or running" first lets the
// scheduling pass hand freed slots to waiting files.
#include <cstdint>
#include <memory>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf {
class Handler;
}

namespace quenlo::features::mf::observer {

// Runs until every sender of the notifications is gone. A failing pass is
// reported ("observe-executor-events-trigger") and does not stop it.
runtime::Task<void> observe_executor_events(std::shared_ptr<Handler> handler,
                                            runtime::UnboundedReceiver<std::uint8_t> notifications);

}  // namespace quenlo::features::mf::observer
