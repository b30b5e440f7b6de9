#pragma once
// The global-shortcut service on X11 over XCB.
#include <memory>

#include "platform/global_shortcuts.hpp"

namespace quenlo::platform {

// The X11 service: a connection and an event thread of its own, opened at the
// first registration. Under Wayland (WAYLAND_DISPLAY set) or without a
// display every registration fails as unavailable.
std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(ShortcutHandler handler);

}  // namespace quenlo::platform
