#pragma once
// The global-shortcut plugin: it registers the desktop's global-shortcut
// service as managed state, with handle_shortcut_event as the receiver of
// every key event of every registered shortcut.
#include <string_view>

#include "platform/global_shortcuts.hpp"
#include "shell/app.hpp"

namespace quenlo::plugins::shortcuts {

inline constexpr std::string_view kPluginName = "global-shortcut";

shell::Plugin plugin();

// Runs on the service's event thread and never blocks it: presses only, and
// each of the three actions whose registered id matches acts, in the order
// show main window, show popover, toggle always on top.
void handle_shortcut_event(shell::App& app, const platform::Shortcut& shortcut, platform::ShortcutState state);

// No key event reaches the app after this returns; call it before the app
// winds down.
void stop(shell::App& app);

}  // namespace quenlo::plugins::shortcuts
