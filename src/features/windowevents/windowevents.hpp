#pragma once
// What the program does when a window changes: focus changes and closed
// windows become usage events, and the media-preview window cleans up after
// itself when it is closed.
#include "shell/app.hpp"

namespace quenlo::features::windowevents {

// For every event of every window, on the main thread.
void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

// Makes on_window_event the application's window-event listener.
void install(shell::App& app);

}  // namespace quenlo::features::windowevents
