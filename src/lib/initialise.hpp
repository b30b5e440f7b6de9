#pragma once
// The application initialisation task: brings each feature to its working
// state in one fixed order. No failure stops it: each is reported under its
// own id and the next step runs.
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::lib {

// Spawned last by the setup hook; `app` outlives the runtime's tasks.
runtime::Task<void> initialise(shell::App& app);

}  // namespace quenlo::lib
