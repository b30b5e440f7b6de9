#pragma once
// The bootstrap's commands.
#include <memory>

#include "error/error.hpp"
#include "features/bootstrap/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::bootstrap::commands {

// Starts the bootstrap or re-attaches to the run under way; answers the
// cached validation result, or the failure's outermost message.
runtime::Task<Result<bool>> initialise(std::shared_ptr<Bootrstrapper> bootstrapper);

// Opens the desktop's terminal: true once it started, false when it ended at
// once with a failure status, "bootstrapper-open-terminal" when it could not start.
runtime::Task<Result<bool>> open_terminal();

}  // namespace quenlo::features::bootstrap::commands
