#pragma once
// The dock icon's menu: one item that opens the settings window, published
// as the launcher entry's quicklist (platform::LauncherEntry) for docks that
// show one. Its title follows the language.
#include <optional>
#include <string>

#include "corvane/config_change/mediator.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::dockicon::dock_menu {

inline constexpr const char* kSettingsTitleId = "app_menu_item_settings_title";

struct DockMenuState {
  shell::App* app = nullptr;
  std::string title;
};

// Replaces the state with the localised title and hands it to the launcher
// entry (none: nothing to publish).
Result<void> rebuild(shell::App& app);
// A copy of the state; "dock-menu-state-missing" before the first rebuild.
Result<DockMenuState> snapshot();
// The item's action: the settings window at its general page. Without a
// state there is no handle to report with, and nothing is reported.
void open_settings();
// Rebuilds on the kinds 4 and 5 until the channel closes.
runtime::Task<void> refresh_after_language_change(shell::App& app,
                                                  runtime::Receiver<corvane::config_change::ChangeKind> receiver);
// The start's dock-menu step: the item's action, the first build, then the
// rebuilds; a failure is reported as "init-app-failed-dock-menu-setup".
runtime::Task<void> setup(shell::App& app);

}  // namespace quenlo::features::dockicon::dock_menu
