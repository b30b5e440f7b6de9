#pragma once
// The main window's always-on-top flag follows its setting: applied at start,
// changed by the setter and flipped by the global shortcut, window first,
// then the store.
#include "error/error.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::usersettings::main_window_always_on_top {

// The always-on-top member of the settings service.
struct Service {
  shell::App* app;
  storage::Storage storage;
};

// Sets the flag of the window labelled as the configuration's main window, on
// the main thread; no such window is success. A refusal:
// "window-set-always-on-top-main".
runtime::Task<Result<void>> apply(shell::App& app, bool enabled);
// Unset or unreadable: false.
runtime::Task<bool> get_enabled(Service member);
// Applies, then stores; a refused flag stores nothing, a failed store keeps
// the flag applied.
runtime::Task<Result<bool>> set_enabled(Service member, bool enabled);
// Start-up: the stored value applied, nothing written.
runtime::Task<Result<void>> apply_stored(Service member);
// What the global shortcut spawns: flips the stored value through the
// managed service; reports its failures.
runtime::Task<void> toggle_task(shell::App* app);

}  // namespace quenlo::features::usersettings::main_window_always_on_top
