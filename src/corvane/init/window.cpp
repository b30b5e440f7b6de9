#include "corvane/init/window.hpp"

#include <cmath>
#include <variant>

#include "corvane/init/window_state.hpp"
#include "shell/dock.hpp"

namespace quenlo::corvane::init::window {
namespace {

namespace models = config::models;

// Configured sizes are logical points; the shell counts whole ones.
shell::WindowSize whole(const models::Size& size) {
  const auto round = [](double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); };
  return {round(size.width), round(size.height)};
}

shell::WindowColor shell_color(const models::Color& c) {
  return {.red = c.red, .green = c.green, .blue = c.blue, .alpha = c.alpha};
}

}  // namespace

shell::WindowOptions window_options(const models::WindowConfig& config, std::string title) {
  // The title first, then the page, which always comes from the
  // application's own scheme (the compatibility scheme serves systems this
  // program does not run on).
  shell::WindowOptions options{.label = config.label(), .url = config.url(), .title = std::move(title)};
  // The window's and the page's background.
  options.color = shell_color(config.color());
  if (const auto* popover = std::get_if<models::PopoverWindowConfig>(&config.value)) {
    options.size = whole(popover->size_empty);
    // Appears above the others without taking the focus, once it is asked to.
    options.popover = true;
    options.visible = false;
    options.always_on_top = true;
    options.focused = false;
  } else {
    const auto& plain = std::get<models::DefaultWindowConfig>(config.value);
    options.size = whole(plain.size_default);
    options.min_size = whole(plain.size_min);
  }
  options.radius = config.radius();
  // Blur, vibrancy and a content view under the title bar have no GTK 3
  // counterpart: the background colour above is the whole of that look.
  return options;
}

Result<std::shared_ptr<shell::Window>> create_webview_window(shell::App& app, const models::WindowConfig& config,
                                                             std::string title,
                                                             const std::optional<std::string>& parent,
                                                             std::shared_ptr<shell::DragOverlayState> drag_overlay) {
  shell::WindowOptions options = window_options(config, std::move(title));
  options.drag_overlay = std::move(drag_overlay);
  if (parent) {
    if (!app.get_window(*parent)) return fail(Error::msg("window-parent-missing " + *parent).context("window-set-parent"));
    options.parent = *parent;
  }
  // A window made while the dock icon is hidden is born out of the task bar.
  if (const auto dock = app.state().try_get<shell::Dock>()) options.skip_taskbar = options.popover || dock->hidden();
  const auto keeper = app.state().try_get<WindowStateKeeper>();
  if (keeper) keeper->prepare(options);
  auto built = app.create_window(std::move(options));
  if (!built) return fail("window-build-error " + built.error().message());
  if (keeper) keeper->restore(**built);
  return built;
}

models::WindowConfig config_with_url(const models::WindowConfig& config, std::string url) {
  models::WindowConfig copy = config;
  std::visit([&url](auto& window) { window.url = std::move(url); }, copy.value);
  return copy;
}

}  // namespace quenlo::corvane::init::window
