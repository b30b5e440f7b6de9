#include "features/popover/manager.hpp"

#include "shell/app.hpp"

namespace quenlo::features::popover::manager {

void show_from_app(const shell::App& app) {
  if (const auto manager = app.state().try_get<Manager>()) manager->show();
}

}  // namespace quenlo::features::popover::manager
