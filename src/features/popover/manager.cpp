/*
 * Names the popover's states and changes, maps who asked for a show to the state it leaves, and
 * passes show and toggle requests on to the registered manager.
 */
#include "features/popover/manager.hpp"

#include "shell/app.hpp"

namespace quenlo::features::popover::manager {

std::string_view visibility_state_name(VisibilityState state) {
  switch (state) {
    case VisibilityState::AutoShown: return "AutoShown";
    case VisibilityState::Hovered: return "Hovered";
    case VisibilityState::Requested: return "Requested";
    case VisibilityState::UserShown: return "UserShown";
    case VisibilityState::Hidden: return "Hidden";
  }
  // Reached only by a value outside the enumerators, as the cases return for all five.
  return "Hidden";
}

std::string_view visibility_change_name(VisibilityChange change) {
  switch (change) {
    case VisibilityChange::Visible: return "Visible";
    case VisibilityChange::Hidden: return "Hidden";
    case VisibilityChange::Toggled: return "Toggled";
  }
  return "Toggled";
}

VisibilityState state_after_show(ShowOrigin origin) {
  switch (origin) {
    case ShowOrigin::Auto: return VisibilityState::AutoShown;
    case ShowOrigin::User: return VisibilityState::UserShown;
    case ShowOrigin::Request: return VisibilityState::Requested;
  }
  // An unknown origin counts as the user's; the pointer rules in auto_hide leave UserShown alone.
  return VisibilityState::UserShown;
}

void show_from_app(const shell::App& app) {
  // Without a manager the request is dropped unreported, unlike the toggle, which reports an
  // error.
  if (const auto manager = app.state().try_get<Manager>()) manager->show();
}

void toggle_from_app(const shell::App& app, bool hide_immediately) {
  if (const auto manager = app.state().try_get<Manager>())
    manager->activate_with_target_size(VisibilityChange::Toggled, ShowOrigin::User, hide_immediately);
  else
    app.report_error("global-shortcut-popover-toggle-error", Error::msg("popover-manager-missing"));
}

}  // namespace quenlo::features::popover::manager
