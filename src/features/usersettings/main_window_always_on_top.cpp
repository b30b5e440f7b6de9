/*
 * Keeps the main window's always-on-top flag and its stored setting in step. The setter, the
 * start-up and the shortcut all end in apply, which sets the flag on the main thread; only the
 * setter, which the shortcut also uses, writes the store. The shortcut's task reaches the store
 * through the managed settings service, so that service has to be registered before a toggle can
 * work.
 */
#include "features/usersettings/main_window_always_on_top.hpp"

#include <memory>
#include <string>

#include "corvane/config/models.hpp"
#include "features/usersettings/service.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings::main_window_always_on_top {

runtime::Task<Result<void>> apply(shell::App& app, bool enabled) {
  auto config = app.state().get<const corvane::config::models::QuenloConfig>();
  std::shared_ptr<shell::Window> window = app.get_window(config->app_windows.main.label());
  if (!window) co_return Result<void>{};
  // The shared pointer is captured by value so that the window object outlives the wait for the
  // main thread.
  auto set_flag = [window, enabled] { return window->set_always_on_top(enabled); };
  co_return with_context(co_await runtime::run_on_main_thread(std::move(set_flag)), "window-set-always-on-top-main");
}

runtime::Task<bool> get_enabled(Service member) {
  co_return co_await member.storage.get(settings::main_window_always_on_top_enabled);
}

runtime::Task<Result<bool>> set_enabled(Service member, bool enabled) {
  // A missing main window counts as success in apply, so the setting is still stored then and
  // takes effect when apply_stored next finds a window.
  CO_TRY_VOID(co_await apply(*member.app, enabled));
  CO_TRY_VOID(co_await member.storage.set(settings::main_window_always_on_top_enabled, enabled));
  co_return enabled;
}

runtime::Task<Result<void>> apply_stored(Service member) {
  const bool enabled = co_await get_enabled(member);
  co_return co_await apply(*member.app, enabled);
}

runtime::Task<void> toggle_task(shell::App* app) {
  auto service = service::Service::try_managed(*app);
  // The shortcut may fire when no service is registered, so the lookup that returns null is used
  // and the case is reported.
  if (!service) {
    app->report_error("global-shortcut-main-window-always-on-top-toggle-error",
                      Error::msg("global-shortcut-main-window-always-on-top-service-missing"));
    co_return;
  }
  const Service member = service->main_window_always_on_top();
  const bool enabled = co_await get_enabled(member);
  // A stored true becomes false and the reverse. An unset or unreadable value reads as false, so
  // the first toggle switches the flag on.
  Result<bool> toggled = co_await set_enabled(member, !enabled);
  if (!toggled) {
    // One failure goes out under two ids, the general toggle id and the one specific to the
    // shortcut, so listeners of either hear of it.
    app->report_error("main-window-always-on-top-toggle-error", toggled.error());
    app->report_error("global-shortcut-main-window-always-on-top-toggle-error", toggled.error());
  }
}

}  // namespace quenlo::features::usersettings::main_window_always_on_top
