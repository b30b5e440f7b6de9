#pragma once
// The popover's commands: its page's hide, and the automatic showing's switch.
#include <memory>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::usersettings::service {
class Service;
}

namespace quenlo::features::popover {

namespace observers {
class Observers;
}

// The observers on; idempotent. Fails with the context
// "macos-popover-manager activate-error set-dragndrop-manager".
Result<void> activate(shell::App& app);
// And off; idempotent.
Result<void> deactivate(shell::App& app);

namespace commands {

// Hides the panel (Hidden, User, at once); answers null at once.
runtime::Task<Result<void>> feature_popover_hide_window(shell::App& app);

// Stores the flag and switches the observers; a failed switch puts the old
// value back, reports "popover-auto-show-update-error" and rejects the call.
runtime::Task<Result<bool>> set_popover_auto_show_enabled(bool enabled,
                                                          std::shared_ptr<usersettings::service::Service> service,
                                                          shell::App& app);

}  // namespace commands

}  // namespace quenlo::features::popover
