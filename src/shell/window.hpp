#pragma once
// A window of the shell and the state the rest of the program may ask of it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace quenlo::shell {

struct DragOverlayState;

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const WindowColor&) const = default;
};

// Where a window's outer frame stands on the screen, in logical pixels.
struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// A rectangle of the screen, in logical pixels, y downwards.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
  bool contains(std::int32_t px, std::int32_t py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// One monitor of the desktop: all of it, and what panels and docks leave free.
struct Monitor {
  ScreenRect geometry;
  ScreenRect workarea;
  bool operator==(const Monitor&) const = default;
};

// A change drawn over `duration` where the desktop composites windows, at
// once elsewhere. A size change keeps the top-left corner.
struct WindowAnimation {
  std::optional<double> opacity;
  std::optional<WindowSize> size;
  std::chrono::milliseconds duration{200};
};

struct WindowOptions {
  std::string label{};
  std::string url{};
  WindowSize size{800, 600};
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
  std::string title{};
  // The window's and its page's background; none: the desktop's own.
  std::optional<WindowColor> color{};
  std::optional<WindowSize> min_size{};
  // Rounded corners, where the desktop composites windows.
  std::optional<double> radius{};
  // The label of the window this one belongs to; empty: none.
  std::string parent{};
  // A floating panel: undecorated, above other windows, not in the task
  // bar, not resizable, and not taking the focus when it appears.
  bool popover = false;
  // Out of the task bar and the window switcher from the first map.
  bool skip_taskbar = false;
  // The drag overlay over the page, if any: the window's view keeps it
  // while it lives (see shell/drag_overlay.hpp).
  std::shared_ptr<DragOverlayState> drag_overlay{};
};

struct WindowState {
  std::string label{};
  std::string url{};
  bool created = false;  // false once the window was closed
  bool shown = false;
  bool focused = false;
  WindowSize size{};  // the inner size, logical pixels
  bool always_on_top = false;
  // How often the window asked for the user's attention (urgency hint).
  std::uint32_t attention_requests = 0;
  // The picture laid natively over the page, if any.
  std::optional<std::string> native_image{};
  // Minimised until shown again.
  bool minimized = false;
  std::string title{};
  std::optional<WindowColor> background{};
  std::optional<WindowSize> min_size{};
  bool popover = false;
  bool skip_taskbar = false;
  std::optional<std::string> icon{};
  // Physical pixels per logical one.
  double scale = 1.0;
  // Nothing until the desktop placed the window or it was moved.
  std::optional<WindowPosition> position{};
  bool maximized = false;
  bool fullscreen = false;
  // 0 (transparent) to 1.
  double opacity = 1.0;
  bool operator==(const WindowState&) const = default;
};

// Window operations belong on the main thread; other threads hop there
// (runtime::run_on_main_thread). Operations on a closed window fail with
// "window-closed <label>".
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual WindowState state() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  // Focuses this window; any other window loses focus.
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_size(WindowSize size) = 0;
  virtual Result<void> set_always_on_top(bool on_top) = 0;
  virtual Result<void> navigate(std::string url) = 0;
  // Asks the desktop to draw the user's attention to this window (its
  // urgency hint); it ends when the user activates the window.
  virtual Result<void> request_user_attention() = 0;
  // Minimises the window; showing it again restores it.
  virtual Result<void> minimize() { return fail("window-minimize-unsupported " + label()); }
  // Ends an attention request that is still pending.
  virtual Result<void> end_user_attention() { return fail("window-end-user-attention-unsupported " + label()); }
  virtual Result<void> set_title(std::string title) {
    (void)title;
    return fail("window-set-title-unsupported " + label());
  }
  // The window's and its page's background.
  virtual Result<void> set_background_color(WindowColor color) {
    (void)color;
    return fail("window-set-background-color-unsupported " + label());
  }
  // Keeps the window out of the task bar and the window switcher.
  virtual Result<void> set_skip_taskbar(bool skip) {
    (void)skip;
    return fail("window-set-skip-taskbar-unsupported " + label());
  }
  // The window's icon, from the picture at `path`.
  virtual Result<void> set_icon(std::string path) {
    (void)path;
    return fail("window-set-icon-unsupported " + label());
  }
  // Physical pixels per logical one.
  virtual double scale_factor() const { return 1.0; }
  virtual Result<void> set_position(WindowPosition position) {
    (void)position;
    return fail("window-set-position-unsupported " + label());
  }
  virtual Result<void> set_maximized(bool maximized) {
    (void)maximized;
    return fail("window-set-maximized-unsupported " + label());
  }
  virtual Result<void> set_fullscreen(bool fullscreen) {
    (void)fullscreen;
    return fail("window-set-fullscreen-unsupported " + label());
  }
  // 0 (transparent) to 1; values outside are cut.
  virtual Result<void> set_opacity(double opacity) {
    (void)opacity;
    return fail("window-set-opacity-unsupported " + label());
  }
  // Runs `animation`, replacing one that runs (a replaced opacity change that
  // the new one leaves alone goes on, with its `done`); `done`, if any, runs
  // on the main thread once the change is complete.
  virtual Result<void> animate(WindowAnimation animation, std::function<void()> done) {
    (void)animation;
    (void)done;
    return fail("window-animate-unsupported " + label());
  }
  // Closes the window and forgets its label, which can then be used again.
  virtual Result<void> close() = 0;
  // Lays the picture at `path` over the page, replacing any; none removes
  // it. Fails when the picture cannot be read.
  virtual Result<void> set_native_image(std::optional<std::string> path) {
    (void)path;
    return fail("native-image-unsupported");
  }
};

// What happened to a window, as the window-event listener hears it.
struct WindowEvent {
  enum class Kind : std::uint8_t { Resized, CloseRequested, Destroyed, Focused, ScaleFactorChanged };
  Kind kind = Kind::Destroyed;
  bool focused = false;  // Focused: gained (true) or lost
  // Resized, ScaleFactorChanged: the new inner size in physical pixels
  // (WindowState::size is logical).
  WindowSize size{};
};

}  // namespace quenlo::shell
