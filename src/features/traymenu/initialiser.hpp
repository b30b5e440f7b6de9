#pragma once
// The application's tray item: its icon, the tooltip, the menu of four
// entries (quit, show the main window, settings, show or hide the dock icon)
// and the left click that toggles the popover. Built once at start; a
// language change renews the tooltip and the menu on the same item.
#include <string>
#include <string_view>

#include "corvane/config_change/mediator.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::traymenu::initialiser {

inline constexpr const char* kIconPath = "resources/images/quenlo_template.png";
inline constexpr const char* kTooltipId = "common_app_name_short";

// The item and its menu, or, when the item exists, only its tooltip and menu.
// On the main thread. Fails with the context of the step that failed.
Result<void> build_tray(shell::App& app);
// The same from any thread, waiting for the main thread.
runtime::Task<Result<void>> build_tray_task(shell::App* app);
// Rebuilds on the kinds 4 and 5 until the channel closes.
runtime::Task<void> watch_language_changes(shell::App& app,
                                           runtime::Receiver<corvane::config_change::ChangeKind> receiver);
// The entry chosen, on the main thread.
void on_menu_event(shell::App& app, std::string_view id);
// The item clicked with the left button, on the main thread.
void on_tray_icon_event(shell::App& app);
// The start's tray step: the build, then the rebuilds; a failed build is
// reported as "menu-bar-setup-error" and nothing more is started.
runtime::Task<void> setup(shell::App& app);

}  // namespace quenlo::features::traymenu::initialiser
