#pragma once
// Showing the popover from features that do not own it. The popover's own
// manager registers itself as this managed state; until one is registered,
// asking it to show does nothing.
#include "shell/fwd.hpp"

namespace quenlo::features::popover::manager {

class Manager {
 public:
  virtual ~Manager() = default;
  // Schedules the show on the main thread; does not wait for the panel.
  virtual void show() = 0;
};

// Asks the registered manager, if any, to show the popover.
void show_from_app(const shell::App& app);

}  // namespace quenlo::features::popover::manager
