#pragma once
// The one factory of every webview window: a window entry of the
// configuration becomes a shell window with its title, page, colours, sizes
// and, for the popover, the floating-panel form.
#include <memory>
#include <optional>
#include <string>

#include "corvane/config/models.hpp"
#include "error/error.hpp"
#include "shell/app.hpp"

namespace quenlo::corvane::init::window {

// Builds the window of `config` titled `title` (the caller localises it),
// as the child of the window labelled `parent` when one is given. On the
// main thread. Fails with the context "window-set-parent" when the parent
// does not exist, and with "window-build-error " and the shell's text when
// the shell cannot build it. The window's view keeps `drag_overlay`, if
// given (corvane/init/drag_overlay.hpp).
Result<std::shared_ptr<shell::Window>> create_webview_window(shell::App& app, const config::models::WindowConfig& config,
                                                             std::string title,
                                                             const std::optional<std::string>& parent = std::nullopt,
                                                             std::shared_ptr<shell::DragOverlayState> drag_overlay = nullptr);

// The options the factory hands the shell for `config` (no parent).
shell::WindowOptions window_options(const config::models::WindowConfig& config, std::string title);

// A copy of `config` that loads `url`.
config::models::WindowConfig config_with_url(const config::models::WindowConfig& config, std::string url);

}  // namespace quenlo::corvane::init::window
