#pragma once
// Brings the media-files queue up at start.
#include "error/error.hpp"

namespace quenlo::shell {
class App;
}

namespace quenlo::features::mf {

// Creates the handler over the registered extensions database, stores and
// providers, registers it, and starts the tasks that follow its popover
// notices and the engine's notifications. Files handed over before the
// start-up has run wait for it.
Result<void> manage_handler(shell::App& app);

}  // namespace quenlo::features::mf
