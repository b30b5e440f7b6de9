/*
 * Builds, shows and focuses the one main window and keeps its managed status in step. Start-up
 * goes straight to create_main_window when no window has the main label, while later requests go
 * through show_main_window, which creates the window only when it is missing. Callers on other
 * threads post that same step to the main thread. The always-on-top preference is applied by a
 * separate task, so its failure is reported and does not fail the creation.
 */
#include "features/mainwindow/mainwindow.hpp"

#include <string>

#include "corvane/config/models.hpp"
#include "corvane/init/drag_overlay.hpp"
#include "corvane/init/main_window_status.hpp"
#include "corvane/init/window.hpp"
#include "features/analytics/checkpoints.hpp"
#include "features/usersettings/main_window_always_on_top.hpp"
#include "features/usersettings/service.hpp"
#include "features/windowtitles/windowtitles.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mainwindow {
namespace {

// The reference points into the managed config, so it holds only as long as that object is kept
// alive by the app state.
const corvane::config::models::WindowConfig& main_config(const shell::App& app) {
  return app.state().get<const corvane::config::models::QuenloConfig>()->app_windows.main;
}

// One per new main window: the stored preference, read on the runtime and
// applied on the main thread.
runtime::Task<void> apply_always_on_top(shell::App& app) {
  auto service = usersettings::service::Service::try_managed(app);
  if (!service) co_return;
  // Named: no temporary inside co_await (see runtime/task.hpp).
  const usersettings::main_window_always_on_top::Service member = service->main_window_always_on_top();
  Result<void> applied = co_await usersettings::main_window_always_on_top::apply_stored(member);
  if (applied) co_return;
  // A main thread that took nothing is a failure to hand the work over, not of the window.
  const std::vector<std::string> chain = applied.error().chain();
  // Only the last entry of the chain is compared, and by prefix, so details after the marker do
  // not matter.
  const bool not_handed = chain.back().starts_with("main-thread-post-failed") ||
                          chain.back().starts_with("main-thread-task-dropped");
  if (not_handed)
    app.report_error("window-apply-always-on-top-preference-main-thread-error",
                     Error::msg("window-apply-always-on-top-preference-main-thread-error " + chain.back()));
  else
    app.report_error("window-apply-always-on-top-preference-error", applied.error());
}

}  // namespace

void update_main_window_status(const shell::App& app, const shell::Window& window) {
  auto cell = app.state().try_get<corvane::init::MainWindowStatusCell>();
  if (!cell) return;
  const shell::WindowState state = window.state();
  if (!state.created) return;
  if (!state.shown) {
    cell->set(std::nullopt);
    return;
  }
  cell->set(corvane::init::physical_size(state.size.width, state.size.height, window.scale_factor()));
}

Result<std::shared_ptr<shell::Window>> create_main_window(shell::App& app) {
  const auto& config = main_config(app);
  // File drops on the main window go to its page; it tracks no pointer.
  std::shared_ptr<shell::DragOverlayState> overlay =
      TRY(corvane::init::macos_drag_overlay::setup(app, config.label(), false));
  std::shared_ptr<shell::Window> window = TRY(corvane::init::window::create_webview_window(
      app, config, windowtitles::title_for_window(app, config.label()), std::nullopt, std::move(overlay)));
  // Spawned before the window is shown: when show then fails, the task has already been handed
  // over and the caller still gets the error.
  app.spawn(apply_always_on_top(app));
  TRY_CTX(window->show(), "window-show-main");
  // Comes after show, because the status is taken from the window's state at this moment.
  update_main_window_status(app, *window);
  return window;
}

Result<std::shared_ptr<shell::Window>> show_main_window(shell::App& app) {
  std::shared_ptr<shell::Window> window = app.get_window(main_config(app).label());
  // create_main_window shows the window and updates the status itself, so only an existing window
  // needs both here. The focus step below serves both cases.
  if (!window) {
    window = TRY(create_main_window(app));
  } else {
    TRY_CTX(window->show(), "window-show-main");
    update_main_window_status(app, *window);
  }
  TRY_CTX(window->set_focus(), "window-focus-main");
  return window;
}

Result<void> show_main_window_on_main_thread(shell::App& app, bool on_main_thread) {
  if (on_main_thread) {
    TRY(show_main_window(app));
    return {};
  }
  // The posted work may run after this function has returned, so it captures a pointer to the app,
  // which must still exist then.
  shell::App* owner = &app;
  auto show = [owner] {
    if (auto shown = show_main_window(*owner); !shown)
      owner->report_error("window-show-main-run-on-main-thread-error",
                          std::move(shown).error().context("window-show-main-inner"));
  };
  return with_context(runtime::post_to_main_thread(std::move(show)), "window-show-main-run-on-main-thread");
}

void setup_main_window(shell::App& app, bool show_main_window_on_startup_enabled) {
  analytics::record_startup_checkpoint("main-window-before-show");
  // A shortcut or a second launch may have brought the window up already:
  // there is one main window, never a second.
  if (show_main_window_on_startup_enabled && !app.get_window(main_config(app).label())) {
    if (auto created = create_main_window(app); !created) {
      app.report_error("init-app-failed-app-main-window-setup",
                       Error::msg("setup-main-window-error " + created.error().message()));
      return;
    }
  }
  // Reached also when the window was not wanted or was there already; only a failed creation
  // leaves this checkpoint out.
  analytics::record_startup_checkpoint("main-window-after-show");
}

}  // namespace quenlo::features::mainwindow
