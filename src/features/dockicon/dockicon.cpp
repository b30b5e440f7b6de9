/*
 * Reads the `hide_dock` setting as its opposite, shown, and carries it to the windows through the
 * managed shell::Dock. A change runs in a fixed order: compare with the stored state, apply,
 * store, announce by event. The policy is applied on the main thread, directly or by posting;
 * apply_preference() does only that step for the stored value, and prime_policy() sets the policy
 * alone. install() has to register the Dock first, or the policy steps do nothing.
 */
#include "features/dockicon/dockicon.hpp"

#include <memory>
#include <string>
#include <utility>

#include "features/frontend_events/events.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"
#include "shell/dock.hpp"

namespace quenlo::features::dockicon {

namespace {

void apply_on_main_thread(shell::App& app, bool hidden) {
  // Looked up again here, since a posted call runs later than the check in apply_visibility().
  const auto dock = app.state().try_get<shell::Dock>();
  if (!dock) return;
  Result<void> applied = dock->apply(app, hidden);
  ignore_error(applied, "a window that is closing needs no hint");
}

shell::JsonText changed_payload(bool shown) { return shell::JsonText(shown ? R"({"enabled":true})" : R"({"enabled":false})"); }

}  // namespace

runtime::Task<bool> get_show_dock_icon(shell::App& app) {
  // An app without settings (a part of one, in tests) shows its icon.
  const auto store = app.state().try_get<usersettings::storage::Storage>();
  if (!store) co_return true;
  const bool hidden = co_await store->get(usersettings::settings::hide_dock);
  co_return !hidden;
}

Result<void> apply_visibility(shell::App& app, bool shown) {
  // An app without the dock's policy (a part of one, in tests) has nothing to apply.
  if (!app.state().try_get<shell::Dock>()) return {};
  if (runtime::is_main_thread()) {
    apply_on_main_thread(app, !shown);
    return {};
  }
  // The posted closure can outlive this call, so it holds a pointer to the app, which must still
  // exist when the main thread runs it. Success means that the hand-over was accepted, not that
  // the windows have changed.
  shell::App* owner = &app;
  auto apply = [owner, hidden = !shown] { apply_on_main_thread(*owner, hidden); };
  TRY_CTX(runtime::post_to_main_thread(std::move(apply)), "dock-icon-visibility-apply");
  return {};
}

runtime::Task<Result<bool>> set_show_dock_icon(shell::App& app, bool shown) {
  // With `hide_dock` stored as false, shown = false gets past this check, applies hidden = true,
  // stores true and sends {"enabled":false}; a second such call returns here without an event.
  if (co_await get_show_dock_icon(app) == shown) co_return shown;
  // Applied before it is stored, so a refused hand-over leaves the setting as it was and sends no
  // event.
  if (auto applied = apply_visibility(app, shown); !applied) {
    app.report_error("dock-icon-visibility-set-error", applied.error());
    co_return fail(std::move(applied).error());
  }
  const auto store = usersettings::storage::Storage::managed(app);
  CO_TRY_VOID(co_await store->set(usersettings::settings::hide_dock, !shown));
  app.emit(kChangedEvent, changed_payload(shown));
  co_return shown;
}

runtime::Task<Result<bool>> apply_preference(shell::App& app) {
  const bool shown = co_await get_show_dock_icon(app);
  if (auto applied = apply_visibility(app, shown); !applied) {
    app.report_error("dock-icon-visibility-apply-preference-error", applied.error());
    co_return fail(std::move(applied).error());
  }
  co_return shown;
}

runtime::Task<void> toggle_dock_icon(shell::App& app) {
  const bool shown = co_await get_show_dock_icon(app);
  Result<bool> toggled = co_await set_show_dock_icon(app, !shown);
  // A refused hand-over and a failed store both arrive here as the error to show.
  if (toggled) co_return;
  const std::string details = "Failed to update the Dock icon visibility. " + toggled.error().message();
  Result<void> shown_to_user =
      frontend_events::emit_core_error(app, "dock-icon-visibility-update-error", toggled.error(), details);
  ignore_error(shown_to_user, "the report is the last resort");
}

runtime::Task<void> prime_policy(shell::App& app) {
  const auto dock = app.state().try_get<shell::Dock>();
  if (!dock) co_return;
  dock->set_policy(!(co_await get_show_dock_icon(app)));
}

namespace commands {

runtime::Task<Result<bool>> get_show_dock_icon(shell::App& app) { co_return co_await dockicon::get_show_dock_icon(app); }

runtime::Task<Result<bool>> set_show_dock_icon(bool show_dock_icon, shell::App& app) {
  co_return co_await dockicon::set_show_dock_icon(app, show_dock_icon);
}

}  // namespace commands

void install(const corvane::install::Setup& setup) { setup.app.manage(std::make_shared<shell::Dock>()); }

}  // namespace quenlo::features::dockicon
