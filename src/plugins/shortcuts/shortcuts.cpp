/*
 * Turns presses of global shortcuts into window actions. The setup step puts the X11 service into
 * managed state with a callback to handle_shortcut_event, which compares the event's id with the
 * ids in three runtime states and starts what matches. stop ends the service.
 */
#include "plugins/shortcuts/shortcuts.hpp"

#include <memory>
#include <utility>

#include "features/mainwindow/mainwindow.hpp"
#include "features/popover/manager.hpp"
#include "features/usersettings/main_window_always_on_top.hpp"
#include "features/usersettings/shortcut_states.hpp"
#include "platform/x11_global_shortcuts.hpp"

namespace quenlo::plugins::shortcuts {

namespace {

namespace us = features::usersettings;

// Whether the action's runtime state holds the shortcut with `id`; an
// unregistered state never matches.
template <class State>
bool matches(const shell::App& app, std::uint32_t id) {
  auto state = app.state().try_get<State>();
  if (!state) return false;
  // Both tests below use this one answer of get().
  const auto registered = state->get();
  return registered && registered->id == id;
}

}  // namespace

shell::Plugin plugin() {
  return shell::Plugin{std::string(kPluginName), [](shell::App& app) -> Result<void> {
                         // The callback runs long after this setup step returns, so it keeps a
                         // pointer to the app, which has to live until stop has returned.
                         shell::App* owner = &app;
                         app.manage<platform::GlobalShortcuts>(platform::make_x11_global_shortcuts(
                             [owner](const platform::Shortcut& shortcut, platform::ShortcutState state) {
                               handle_shortcut_event(*owner, shortcut, state);
                             }));
                         return {};
                       }};
}

void handle_shortcut_event(shell::App& app, const platform::Shortcut& shortcut, platform::ShortcutState state) {
  // Dropping the release here keeps one keystroke from toggling the popover twice, open and shut
  // again.
  if (state != platform::ShortcutState::pressed) return;
  const std::uint32_t id = shortcut.id();
  if (matches<us::show_main_window_shortcut::RuntimeState>(app, id)) {
    // From the service's event thread: the window work goes to the main thread.
    if (auto posted = features::mainwindow::show_main_window_on_main_thread(app, false); !posted)
      app.report_error("global-shortcut-main-window-show-error", posted.error());
  }
  // The tests are not exclusive: states holding the same id act one after another on a single
  // press.
  if (matches<us::show_popover_shortcut::RuntimeState>(app, id)) {
    // The same toggle as the tray item's click, hiding at once.
    features::popover::manager::toggle_from_app(app, true);
  }
  if (matches<us::toggle_main_window_always_on_top_shortcut::RuntimeState>(app, id))
    (void)app.spawn(us::main_window_always_on_top::toggle_task(&app));
}

void stop(shell::App& app) {
  if (auto service = app.state().try_get<platform::GlobalShortcuts>()) service->stop();
}

}  // namespace quenlo::plugins::shortcuts
