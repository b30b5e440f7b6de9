#pragma once
// The main window: made the first time anything wants it (at start when the
// user wants it shown then), shown and focused from any thread, with the
// stored always-on-top preference applied to each new one, and its status
// (hidden, or shown with its size) kept for analytics.
#include <memory>

#include "error/error.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mainwindow {

// Shows (creating when needed) and focuses the main window. On the main
// thread (`on_main_thread` true) it does so at once and returns the failure;
// otherwise it hands the work to the main thread and fails only when that
// is refused ("window-show-main-run-on-main-thread"); the work reports its
// own failure ("window-show-main-run-on-main-thread-error").
Result<void> show_main_window_on_main_thread(shell::App& app, bool on_main_thread);

// On the main thread: the main window after showing and focusing it.
Result<std::shared_ptr<shell::Window>> show_main_window(shell::App& app);

// On the main thread, when no window has the main label: builds the main
// window, starts the task that applies the stored always-on-top preference
// to it, shows it and returns it.
Result<std::shared_ptr<shell::Window>> create_main_window(shell::App& app);

// The start-up's main-thread work: the main window shown, unless the user
// does not want it at start. Records the checkpoints around it and reports
// its failure ("init-app-failed-app-main-window-setup").
void setup_main_window(shell::App& app, bool show_main_window_on_startup_enabled);

// The managed status from the window: hidden, or shown with its inner size
// in physical pixels. A window that cannot say leaves it unchanged.
void update_main_window_status(const shell::App& app, const shell::Window& window);

}  // namespace quenlo::features::mainwindow
