#pragma once
// The three global shortcuts: parsing a user's text, replacing the registered
// shortcut of one action with rollback, the set and get commands, and the
// registration of the stored shortcuts at start.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/shortcut_states.hpp"
#include "platform/global_shortcuts.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::usersettings {

// One action's setting and the ids of its failing steps.
struct ShortcutAction {
  const Setting<settings::Text, std::nullopt_t>* setting;
  std::string_view parse_id;
  std::string_view register_id;
  std::string_view unregister_id;
  std::string_view update_id;  // a set command's failure
  std::string_view init_id;    // the start-up registration's failure
};

namespace shortcut_actions {
inline constexpr ShortcutAction show_main_window{
    &settings::show_main_window_shortcut,    "show-main-window-shortcut-parse",
    "show-main-window-shortcut-register",    "show-main-window-shortcut-unregister",
    "show-main-window-shortcut-update-error", "show-main-window-shortcut-init-error"};
inline constexpr ShortcutAction show_popover{
    &settings::show_popover_shortcut,    "show-popover-shortcut-parse",        "show-popover-shortcut-register",
    "show-popover-shortcut-unregister",  "show-popover-shortcut-update-error", "show-popover-shortcut-init-error"};
inline constexpr ShortcutAction toggle_main_window_always_on_top{
    &settings::toggle_main_window_always_on_top_shortcut,
    "toggle-main-window-always-on-top-shortcut-parse",
    "toggle-main-window-always-on-top-shortcut-register",
    "toggle-main-window-always-on-top-shortcut-unregister",
    "toggle-main-window-always-on-top-shortcut-update-error",
    "toggle-main-window-always-on-top-shortcut-init-error"};
}  // namespace shortcut_actions

// The canonical text and id of `text`; a text that does not parse fails with
// the parser's reason under `parse_id`.
Result<RegisteredShortcut> parse_registered_shortcut(std::string_view text, std::string_view parse_id);

// The global-shortcut service the plugin registered; null when there is none.
std::shared_ptr<platform::GlobalShortcuts> global_shortcuts_of(const shell::App& app);

namespace service {

// Replaces the shortcut registered for one action by `next` (none clears it)
// and updates the action's runtime state. A new shortcut is registered before
// the old one is let go, so a refused one leaves the old one working. No
// service (`shortcuts` null) refuses as unavailable.
runtime::Task<Result<void>> update_global_shortcut(std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                                                   shortcut::RuntimeCell state,
                                                   std::optional<RegisteredShortcut> next,
                                                   std::string register_id, std::string unregister_id);

}  // namespace service

namespace commands {

using StorePtr = std::shared_ptr<storage::Storage>;
using ServicePtr = std::shared_ptr<service::Service>;

// The stored text; null when unset, null or unreadable. Never fail.
runtime::Task<Result<std::optional<std::string>>> get_show_main_window_shortcut(StorePtr store);
runtime::Task<Result<std::optional<std::string>>> get_show_popover_shortcut(StorePtr store);
runtime::Task<Result<std::optional<std::string>>> get_toggle_main_window_always_on_top_shortcut(StorePtr store);

// A text trimmed to nothing, null or no argument clears the shortcut. Answers
// the stored canonical text or null; a failure is reported under the action's
// update id. Sets of one action run one at a time.
runtime::Task<Result<std::optional<std::string>>> set_show_main_window_shortcut(std::optional<std::string> shortcut,
                                                                                ServicePtr service);
runtime::Task<Result<std::optional<std::string>>> set_show_popover_shortcut(std::optional<std::string> shortcut,
                                                                            ServicePtr service);
runtime::Task<Result<std::optional<std::string>>> set_toggle_main_window_always_on_top_shortcut(
    std::optional<std::string> shortcut, ServicePtr service);

}  // namespace commands

}  // namespace quenlo::features::usersettings
