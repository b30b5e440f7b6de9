/*
 * Keeps one process-wide record of the app and the localised item title, and publishes that title
 * to the launcher entry. setup() installs the click action, builds once, subscribes to
 * configuration changes, builds again and then spawns the task that rebuilds on further notices. A
 * click brings no app of its own: it reads the record through snapshot(), so it opens the settings
 * only after a rebuild() has filled it.
 */
#include "features/dockicon/dock_menu.hpp"

#include <mutex>
#include <utility>

#include "features/l10n/localiser.hpp"
#include "features/settings/window.hpp"
#include "platform/launcher_entry.hpp"
#include "shell/app.hpp"

namespace quenlo::features::dockicon::dock_menu {

namespace {

namespace cc = corvane::config_change;

struct Slot {
  std::mutex mutex;
  std::optional<DockMenuState> state;  // guarded by mutex
};

Slot& slot() {
  static Slot instance;
  return instance;
}

Result<void> install_action(shell::App& app) {
  const auto launcher = app.state().try_get<platform::LauncherEntry>();
  if (!launcher) return {};  // an app without a launcher entry has no menu to act on
  // The same action for every run of the start: it reads the slot.
  static std::once_flag installed;
  // The flag is reached only with a launcher at hand, so a call without one does not use up the
  // single installation.
  std::call_once(installed, [&launcher] { launcher->set_on_clicked([] { open_settings(); }); });
  return {};
}

runtime::Task<Result<void>> rebuild_task(shell::App* app) { co_return rebuild(*app); }

}  // namespace

Result<void> rebuild(shell::App& app) {
  std::string title = l10n::Localiser::text(app, kSettingsTitleId);
  {
    // The lock covers only the store; the launcher is called after its release. The record stays
    // filled even when set_menu_label() fails, so a click still finds the app.
    std::lock_guard lock(slot().mutex);
    slot().state = DockMenuState{.app = &app, .title = title};
  }
  if (const auto launcher = app.state().try_get<platform::LauncherEntry>())
    TRY(launcher->set_menu_label(std::move(title)));
  return {};
}

Result<DockMenuState> snapshot() {
  std::lock_guard lock(slot().mutex);
  if (!slot().state) return fail("dock-menu-state-missing");
  // Returned by value, so open_settings() opens the window without holding the mutex.
  return *slot().state;
}

void open_settings() {
  Result<DockMenuState> state = snapshot();
  if (!state) {
    ignore_error(state, "no handle to report with");
    return;
  }
  settings::show_settings_general_page(*state->app);
}

runtime::Task<void> refresh_after_language_change(shell::App& app, runtime::Receiver<cc::ChangeKind> receiver) {
  shell::App* owner = &app;
  cc::Subscriber subscriber{
      .kinds = cc::kDockMenuKinds,
      .react = [owner](cc::ChangeKind) { return rebuild_task(owner); },
      .failure_id = [](cc::ChangeKind) { return std::string("dock-menu-refresh-after-language-change-error"); },
  };
  co_await cc::run_subscriber(app, std::move(receiver), std::move(subscriber));
}

runtime::Task<void> setup(shell::App& app) {
  Result<void> built = install_action(app);
  // Runs only after the action is in place; a failure of either step ends the setup before there
  // is a subscription or a task.
  if (built) built = rebuild(app);
  if (!built) {
    app.report_error("init-app-failed-dock-menu-setup", std::move(built).error().context("dock-menu"));
    co_return;
  }
  auto receiver = cc::subscribe_channel(*cc::Mediator::managed(app));
  // Translations that came between the build and the subscription brought a
  // notice nobody heard.
  if (auto again = rebuild(app); !again) app.report_error("dock-menu-refresh-after-language-change-error", again.error());
  app.spawn(refresh_after_language_change(app, std::move(receiver)));
}

}  // namespace quenlo::features::dockicon::dock_menu
