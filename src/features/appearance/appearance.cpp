/*
 * Applies a background colour to the main window, moving to the main thread when called from
 * elsewhere. The tint command forwards to the plain function and succeeds whatever becomes of the
 * tint, since a window that refuses the colour is reported through the app and not to the caller.
 * The caption command accepts its arguments and does nothing with them.
 */
#include "features/appearance/appearance.hpp"

#include <utility>

#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::appearance {

namespace {

void tint_on_main_thread(shell::App& app, const corvane::config::models::Color& color) {
  const auto window = app.get_window(kTintWindowLabel);
  if (!window) return;
  const shell::WindowColor tint{.red = color.red, .green = color.green, .blue = color.blue, .alpha = color.alpha};
  if (auto set = window->set_background_color(tint); !set)
    app.report_error("update_window_tint_color-error",
                     std::move(set).error().context("ui-update-window-tint-color-error"));
}

}  // namespace

void update_window_tint_color(shell::App& app, corvane::config::models::Color color) {
  if (runtime::is_main_thread()) {
    tint_on_main_thread(app, color);
    return;
  }
  shell::App* owner = &app;
  // The colour is copied into the closure, which can run after this function has returned.
  Result<void> posted = runtime::post_to_main_thread([owner, color] { tint_on_main_thread(*owner, color); });
  ignore_error(posted, "a refused tint changes nothing and is not reported");
}

namespace commands {

runtime::Task<Result<void>> update_window_tint_color(corvane::config::models::Color color, shell::App& app) {
  // The qualifier is needed: the bare name would find this command first.
  appearance::update_window_tint_color(app, color);
  co_return Result<void>{};
}

runtime::Task<Result<void>> update_windows_caption_overlay_region(std::string label,
                                                                  WindowsCaptionOverlayRegion region) {
  // No caption overlay here: the checked arguments are all there is.
  static_cast<void>(label);
  static_cast<void>(region);
  co_return Result<void>{};
}

}  // namespace commands

}  // namespace quenlo::features::appearance
