/*
 * Wires the popover into the application. The install step builds the panel manager and the
 * observers and registers both as managed state; init_activation must run after it, since it looks
 * the observers up there and activates them when the stored flag is on. The manager learns about
 * queued files through a callback that reads the media handler at each call.
 */
#include "features/popover/install.hpp"

#include <algorithm>

#include "commands/wrapper/wrapper.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/state_jobs.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/source/source.hpp"
#include "features/popover/commands.hpp"
#include "features/popover/observers.hpp"
#include "features/popover/panel_manager.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/settings.hpp"
#include "shell/app.hpp"

namespace quenlo::features::popover {

namespace {

// Whether the queue holds files of the popover's sources (whose job waits or
// runs, with `only_busy`).
Result<bool> popover_files(const shell::App& app, bool only_busy) {
  // Looked up per call, so install does not need the handler to be registered yet. Until it is,
  // the callback fails rather than answering false.
  const auto handler = app.state().try_get<mf::Handler>();
  if (!handler) return fail("mf-handler-missing");
  const auto files = handler->snapshot_files();
  using Phase = ext::engine::state_jobs::Jobs::Phase;
  // An empty queue gives false. A single popover file whose job is neither Queued nor Busy gives
  // true without only_busy and false with it.
  return std::any_of(files.begin(), files.end(), [&](const auto& entry) {
    if (!mf::is_popover_source(entry.second.file_source)) return false;
    if (!only_busy) return true;
    const Phase phase = handler->engine()->jobs.phase(entry.first);
    return phase == Phase::Queued || phase == Phase::Busy;
  });
}

}  // namespace

void install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  // The callback keeps this pointer, so the app must outlive every call of it.
  const shell::App* owner = &app;
  auto manager = manager::PanelManager::create(app, clock::runtime_clock(),
                                               [owner](bool only_busy) { return popover_files(*owner, only_busy); });
  app.manage(manager);
  // The same object under its base type, which is how show_from_app, toggle_from_app and the hide
  // command find it.
  app.manage(std::static_pointer_cast<manager::Manager>(manager));
  app.manage(std::make_shared<observers::Observers>(app, manager, observers::user_settings_source(app)));
}

runtime::Task<void> init_activation(shell::App& app) {
  // An app built without the popover (the start-up's own tests) has nothing to activate.
  if (!app.state().try_get<observers::Observers>()) co_return;
  auto service = app.state().get<usersettings::service::Service>();
  if (!co_await service->storage().get(usersettings::settings::enable_popover_auto_show)) co_return;
  // A failure ends here: the task returns nothing to its caller, and the stored flag stays on.
  if (auto activated = activate(app); !activated) app.report_error("init-app-failed-popover-activation", activated.error());
}

namespace rows {

using quenlo::commands::app_handle;
using quenlo::commands::arg;
using quenlo::commands::command;
using quenlo::commands::Start;
using quenlo::commands::state;

Start feature_popover_hide_window() { return command(&commands::feature_popover_hide_window, app_handle()); }
Start set_popover_auto_show_enabled() {
  return command(&commands::set_popover_auto_show_enabled, arg("enabled"), state("service"), app_handle());
}

}  // namespace rows

}  // namespace quenlo::features::popover
