#include "features/windowevents/windowevents.hpp"

#include "corvane/config/models.hpp"
#include "features/analytics/tracker.hpp"
#include "features/filepreview/window_manager.hpp"

namespace quenlo::features::windowevents {

namespace {

using Kind = shell::WindowEvent::Kind;
using analytics::events::WindowEventType;

void track(const shell::App& app, const shell::Window& window, WindowEventType type) {
  analytics::tracker::track(app, analytics::events::WindowEvent{.label = window.label(), .event_type = type});
}

}  // namespace

void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind == Kind::Focused)
    track(app, window, event.focused ? WindowEventType::FocusGained : WindowEventType::FocusLost);
  else if (event.kind == Kind::Destroyed)
    track(app, window, WindowEventType::Destroyed);

  const auto config = app.state().try_get<corvane::config::models::QuenloConfig>();
  if (!config) return;
  if (window.label() == config->app_windows.media_preview.label() && event.kind == Kind::CloseRequested) {
    filepreview::remove_native_image_preview(app, window);
    (void)app.spawn(filepreview::window_manager::on_preview_window_closed(app));
  }
}

void install(shell::App& app) {
  shell::App* owner = &app;
  app.on_window_event([owner](shell::Window& window, const shell::WindowEvent& event) {
    on_window_event(*owner, window, event);
  });
}

}  // namespace quenlo::features::windowevents
