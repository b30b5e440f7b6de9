#pragma once
// The web UI's commands on the acknowledgement-required queue.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "error/error.hpp"
#include "features/frontend_events/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::frontend_events::commands {

// {"items": [notice, ...]} oldest first; removes nothing.
runtime::Task<Result<nlohmann::ordered_json>> get_pending_ack_required_events(std::shared_ptr<State> state);

// Removes every notice with this id. False when none was queued; true after
// announcing the changed queue (whose failure fails the call, the removal
// standing).
runtime::Task<Result<bool>> acknowledge_event(std::string id, std::shared_ptr<State> state, shell::App& app);

}  // namespace quenlo::features::frontend_events::commands
