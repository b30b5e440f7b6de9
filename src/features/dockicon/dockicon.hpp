#pragma once
// The dock-icon setting. On this desktop a hidden icon means windows out of
// the task bar (see shell::Dock); the choice is the user setting
// `hide_dock`, applied at start, on each change and when the main window
// goes away.
#include <string_view>

#include "corvane/install/setup.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::dockicon {

inline constexpr std::string_view kChangedEvent = "usersettings-dock-icon-changed";

// Shown unless `hide_dock` is stored as true; never fails.
runtime::Task<bool> get_show_dock_icon(shell::App& app);
// Applies, stores and announces a change; nothing at all when `shown` is
// the current state.
runtime::Task<Result<bool>> set_show_dock_icon(shell::App& app, bool shown);
// Hands the policy to the main thread (done at once when called there);
// a refused hand-over is the error, with the context "dock-icon-visibility-apply".
Result<void> apply_visibility(shell::App& app, bool shown);
// Applies the stored state; a failure is reported here and returned.
runtime::Task<Result<bool>> apply_preference(shell::App& app);
// Flips the state; a failure is shown to the user.
runtime::Task<void> toggle_dock_icon(shell::App& app);
// The stored state as the policy of the windows still to be made, before
// the first of them; touches no window.
runtime::Task<void> prime_policy(shell::App& app);

namespace commands {
runtime::Task<Result<bool>> get_show_dock_icon(shell::App& app);
runtime::Task<Result<bool>> set_show_dock_icon(bool show_dock_icon, shell::App& app);
}  // namespace commands

// Registers the dock's policy for the window factory.
void install(const corvane::install::Setup& setup);

}  // namespace quenlo::features::dockicon
