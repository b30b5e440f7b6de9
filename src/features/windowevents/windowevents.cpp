/*
 * Receives the application's window events and passes each to the parts that care about it.
 * on_window_event first records focus changes and destruction for analytics, which needs no
 * configuration; the rest compares the window's label with the configured ones and is skipped
 * without a configuration. Follow-up work that is asynchronous is spawned, so the listener returns
 * without waiting for it.
 */
#include "features/windowevents/windowevents.hpp"

#include "corvane/config/models.hpp"
#include "corvane/init/main_window_status.hpp"
#include "corvane/init/window_state.hpp"
#include "features/analytics/tracker.hpp"
#include "features/dockicon/dockicon.hpp"
#include "features/filepreview/window_manager.hpp"

namespace quenlo::features::windowevents {

namespace {

using Kind = shell::WindowEvent::Kind;
using analytics::events::WindowEventType;

void track(const shell::App& app, const shell::Window& window, WindowEventType type) {
  analytics::tracker::track(app, analytics::events::WindowEvent{.label = window.label(), .event_type = type});
}

void on_main_window_event(const shell::App& app, const shell::WindowEvent& event) {
  auto status = app.state().try_get<corvane::init::MainWindowStatusCell>();
  if (!status) return;
  // An empty status stays empty here, so a resize cannot mark a hidden main window as shown.
  if (event.kind == Kind::Resized || event.kind == Kind::ScaleFactorChanged) {
    // A hidden window's size is nobody's business until it shows.
    if (status->get())
      status->set(corvane::init::MainWindowSize{event.size.width, event.size.height});
  } else if (event.kind == Kind::Destroyed) {
    status->set(std::nullopt);
  }
}

// A new main window comes with the stored dock-icon state.
runtime::Task<void> reapply_dock_preference(shell::App& app) {
  Result<bool> applied = co_await dockicon::apply_preference(app);
  ignore_error(applied, "the preference reports its own failure");
}

}  // namespace

void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind == Kind::Focused)
    track(app, window, event.focused ? WindowEventType::FocusGained : WindowEventType::FocusLost);
  else if (event.kind == Kind::Destroyed)
    track(app, window, WindowEventType::Destroyed);

  const auto config = app.state().try_get<corvane::config::models::QuenloConfig>();
  if (!config) return;
  // The keeper, when there is one, sees the events of every window, not just the main one.
  if (auto keeper = app.state().try_get<corvane::init::WindowStateKeeper>()) keeper->on_window_event(window, event);
  if (window.label() == config->app_windows.main.label()) {
    on_main_window_event(app, event);
    // The task holds `app` by reference across its await, so the App must outlive it.
    if (event.kind == Kind::Destroyed) (void)app.spawn(reapply_dock_preference(app));
  }
  // Acts on the close request, while `window` can still be handed over to have its native preview
  // removed, rather than on Destroyed.
  if (window.label() == config->app_windows.media_preview.label() && event.kind == Kind::CloseRequested) {
    filepreview::remove_native_image_preview(app, window);
    (void)app.spawn(filepreview::window_manager::on_preview_window_closed(app));
  }
}

void install(shell::App& app) {
  // The listener keeps this raw pointer, so the App must stay at the same address for as long as
  // events can arrive.
  shell::App* owner = &app;
  app.on_window_event([owner](shell::Window& window, const shell::WindowEvent& event) {
    on_window_event(*owner, window, event);
  });
}

}  // namespace quenlo::features::windowevents
