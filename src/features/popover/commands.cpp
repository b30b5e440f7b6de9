/*
 * Switches the popover's observers on and off and carries out the hide and auto-show commands. The
 * observers and the manager are looked up in the app's managed state at each call: activate fails
 * without observers, while deactivate and the hide then have nothing to do. The auto-show command
 * stores its flag first, then calls activate or deactivate, and undoes the store when that fails.
 */
#include "features/popover/commands.hpp"

#include <atomic>

#include "features/popover/manager.hpp"
#include "features/popover/observers.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/settings.hpp"
#include "shell/app.hpp"

namespace quenlo::features::popover {

namespace {

std::shared_ptr<observers::Observers> observers_of(const shell::App& app) {
  return app.state().try_get<observers::Observers>();
}

}  // namespace

Result<void> activate(shell::App& app) {
  const auto observers = observers_of(app);
  if (!observers)
    return fail(Error::msg("popover-observers-missing").context("macos-popover-manager activate-error set-dragndrop-manager"));
  TRY_CTX(observers->activate(), "macos-popover-manager activate-error set-dragndrop-manager");
  return {};
}

Result<void> deactivate(shell::App& app) {
  const auto observers = observers_of(app);
  if (!observers) return {};
  TRY_CTX(observers->deactivate(), "macos-popover-manager deactivate-error deactivate");
  return {};
}

namespace commands {

runtime::Task<Result<void>> feature_popover_hide_window(shell::App& app) {
  if (const auto manager = app.state().try_get<manager::Manager>())
    manager->activate_with_target_size(manager::VisibilityChange::Hidden, manager::ShowOrigin::User, true);
  co_return Result<void>{};
}

runtime::Task<Result<bool>> set_popover_auto_show_enabled(bool enabled,
                                                          std::shared_ptr<usersettings::service::Service> service,
                                                          shell::App& app) {
  namespace settings = usersettings::settings;
  const bool current = co_await service->storage().get(settings::enable_popover_auto_show);
  // An unchanged flag answers here, before the observers are touched: true over a stored true does
  // not call activate.
  if (current == enabled) co_return enabled;
  CO_TRY_VOID(co_await service->storage().set(settings::enable_popover_auto_show, enabled));
  Result<void> applied = enabled ? activate(app) : deactivate(app);
  // From here the switch has failed. With false stored and true asked for, false is written back
  // and the activation error is both reported and returned.
  if (applied) co_return enabled;
  // Put back, so that the stored value tells what runs.
  if (auto back = co_await service->storage().set(settings::enable_popover_auto_show, current); !back) {
    // Two errors exist here and only the put-back's reaches the caller; the switch's own is
    // dropped unreported.
    ignore_error(applied, "the failed put-back is the answer");
    co_return fail(std::move(back).error());
  }
  app.report_error("popover-auto-show-update-error", applied.error());
  co_return fail(std::move(applied).error());
}

}  // namespace commands

}  // namespace quenlo::features::popover
