/*
 * Stores the policy before walking the windows, so that a window made from then on already follows
 * it, and goes on to the other windows after a refusal.
 */
#include "shell/dock.hpp"

#include <optional>

#include "shell/app.hpp"

namespace quenlo::shell {

Result<void> Dock::apply(App& app, bool hidden) {
  set_policy(hidden);
  std::optional<Error> first;
  for (const auto& window : app.windows()) {
    const bool skip = hidden || window->state().popover;
    if (auto set = window->set_skip_taskbar(skip); !set && !first) first = std::move(set).error();
  }
  if (first) return fail(std::move(*first));
  return {};
}

}  // namespace quenlo::shell
