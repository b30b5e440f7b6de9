#pragma once
// What the popover adds to the application: its manager and observers, and
// its command rows.
#include "commands/wrapper/start.hpp"
#include "corvane/install/setup.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::popover {

// The manager (as itself and as the Manager other features ask) and the
// observers, inactive until the start activates them.
void install(const corvane::install::Setup& setup);

// The start's popover step: activates the observers when automatic showing
// is on; a failure is reported as "init-app-failed-popover-activation".
runtime::Task<void> init_activation(shell::App& app);

namespace rows {
quenlo::commands::Start feature_popover_hide_window();
quenlo::commands::Start set_popover_auto_show_enabled();
}  // namespace rows

}  // namespace quenlo::features::popover
