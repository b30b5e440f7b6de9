#pragma once
// The popover as other features see it: the one way to show, hide, toggle or
// resize the panel. The popover's own manager registers itself as this
// managed state; until one is registered, asking it does nothing. Requests
// return at once and only report their failures.
#include <cstdint>
#include <string_view>

#include "error/error.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::popover::manager {

// Why the panel is up.
enum class VisibilityState : std::uint8_t { AutoShown = 0, Hovered = 1, Requested = 2, UserShown = 3, Hidden = 4 };
// The change asked for.
enum class VisibilityChange : std::uint8_t { Visible = 0, Hidden = 1, Toggled = 2 };
// Who asked.
enum class ShowOrigin : std::uint8_t { Auto = 0, User = 1, Request = 2 };

std::string_view visibility_state_name(VisibilityState state);
std::string_view visibility_change_name(VisibilityChange change);
// The state a successful show leaves, by origin (Auto, User, Request: 0, 3, 2).
VisibilityState state_after_show(ShowOrigin origin);

class Manager {
 public:
  virtual ~Manager() = default;
  // An automation show: the empty size at once, then the show's verification.
  virtual void show() = 0;
  // The change at the size the panel's files call for.
  virtual void activate_with_target_size(VisibilityChange change, ShowOrigin origin, bool hide_immediately) = 0;
  // Only the size the panel's files call for, whatever its visibility.
  virtual void resize_to_target_size() = 0;
  virtual Result<VisibilityState> get_visibility_state() const = 0;
};

// Asks the registered manager, if any, to show the popover.
void show_from_app(const shell::App& app);
// The user's toggle, shared by the global shortcut (hidden at once) and the
// tray item's click (`hide_immediately` false: a panel on another screen
// moves under the item instead). Reports "popover-manager-missing" when no
// manager is registered.
void toggle_from_app(const shell::App& app, bool hide_immediately);

}  // namespace quenlo::features::popover::manager
