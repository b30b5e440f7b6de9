/*
 * Places the popover window at the tray item and animates it in, out and between sizes. setup()
 * creates it transparent; position_now() collects the tray, pointer and monitors and leaves the
 * arithmetic to position_under_tray(), which needs no app. Fades share one counter: each raises
 * it, and its end callback acts just if the number is still its own, so a newer fade cannot be
 * undone by an older one. Screen numbers are indexes into the app's monitor list, so two of them
 * compare only while that list stays the same.
 */
#include "features/popover/window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "corvane/config/models.hpp"
#include "corvane/init/drag_overlay.hpp"
#include "corvane/init/window.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::popover::window {

namespace {

using corvane::config::models::QuenloConfig;

// Every fade takes the next value; a fade's end acts only while it is the last.
std::atomic<std::uint64_t> fade_generation{0};
// While set, fade_in_at() skips show() but runs its other steps and reports no error, so an
// unmapped window stays unmapped.
std::atomic<bool> show_refused{false};

// Casting a double that is NaN or out of range to an integer is undefined, so NaN becomes 0 and
// the rest is clamped first. Fractions are cut toward zero: 7.9 gives 7, -7.9 gives -7.
std::int32_t to_int(double value) {
  if (std::isnan(value)) return 0;
  const double lo = std::numeric_limits<std::int32_t>::min();
  const double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(value), lo, hi));
}

// The squared distance to the nearest pixel of the rectangle, 0 inside it. Right and bottom edges
// are exclusive: with x 0 and width 1920, 1919 gives 0 and 1920 gives 1.
std::int64_t distance_to(const shell::ScreenRect& r, std::int64_t x, std::int64_t y) {
  const std::int64_t dx = x < r.x ? r.x - x : (x >= r.x + r.width ? x - (r.x + r.width - 1) : 0);
  const std::int64_t dy = y < r.y ? r.y - y : (y >= r.y + r.height ? y - (r.y + r.height - 1) : 0);
  return dx * dx + dy * dy;
}

// A point outside every monitor gets the nearest one, and on a tie the first in the list wins. An
// empty list also gives 0, which is no valid index, so callers must rule it out first.
std::size_t monitor_at(const std::vector<shell::Monitor>& monitors, std::int64_t x, std::int64_t y) {
  std::size_t best = 0;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto d = distance_to(monitors[i].geometry, x, y);
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

// Keeps a span of the given extent within the area: lo 0, length 1920 and extent 400 allow starts
// from 0 to 1520. A span longer than the area makes hi less than lo, which std::clamp does not
// accept, so it starts at lo.
std::int32_t inside(std::int64_t value, std::int64_t lo, std::int64_t length, std::int64_t extent) {
  const std::int64_t hi = lo + length - extent;
  return static_cast<std::int32_t>(hi < lo ? lo : std::clamp(value, lo, hi));
}

shell::WindowSize whole(const corvane::config::models::Size& size) {
  const auto round = [](double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); };
  return {round(size.width), round(size.height)};
}

}  // namespace

shell::WindowPosition position_under_tray(const std::optional<shell::TrayRect>& item, double offset,
                                          shell::WindowSize size, const std::vector<shell::Monitor>& monitors,
                                          const std::optional<shell::WindowPosition>& pointer) {
  const std::int64_t w = size.width;
  const std::int64_t h = size.height;
  const std::int32_t gap = to_int(offset);
  // With no rectangle for the item, the panel goes to the top right of the work area of the
  // pointer's monitor, or of the first monitor when the pointer is unknown. An area 1920 wide at x
  // 0 and a panel 400 wide give x 1520.
  if (!item) {
    if (monitors.empty()) return {0, gap};
    const auto& area = monitors[pointer ? monitor_at(monitors, pointer->x, pointer->y) : 0].workarea;
    return {inside(std::int64_t{area.x} + area.width - w, area.x, area.width, w), area.y + gap};
  }
  const std::int64_t x = item->x;
  const std::int64_t below = std::int64_t{item->y} + item->height + gap;
  if (monitors.empty()) return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(below)};
  // The monitor is found by its full geometry, so an item outside the work area still finds its
  // own monitor; the panel is then kept within the work area.
  const auto& area = monitors[monitor_at(monitors, item->x, item->y)].workarea;
  // A tray at the bottom: the panel stands above the item.
  std::int64_t y = below;
  // With a work area from 0 to 1040, an item at y 1050 of height 30, gap 5 and a panel 300 high,
  // below is 1085 and 1385 passes the edge. So y becomes 745, which the clamp lowers to 740.
  if (below + h > std::int64_t{area.y} + area.height) y = std::int64_t{item->y} - gap - h;
  return {inside(x, area.x, area.width, w), inside(y, area.y, area.height, h)};
}

// The centre decides for a rectangle across two monitors: at x 1800 and 400 wide the centre is
// 2000, which lies on the second of two monitors that are 1920 wide and side by side.
Result<std::uint32_t> screen_number(const shell::ScreenRect& rect, const std::vector<shell::Monitor>& monitors) {
  if (monitors.empty()) return fail("screen-number-no-monitor");
  const std::int64_t cx = std::int64_t{rect.x} + rect.width / 2;
  const std::int64_t cy = std::int64_t{rect.y} + rect.height / 2;
  return static_cast<std::uint32_t>(monitor_at(monitors, cx, cy));
}

// A missing tray or item is an error, but an item without a known rectangle is not:
// position_under_tray() then falls back to the corner.
Result<shell::WindowPosition> position_now(shell::App& app, shell::WindowSize size) {
  const auto config = app.state().get<const QuenloConfig>();
  const auto tray = app.state().try_get<shell::Tray>();
  if (!tray || !tray->has_item(config->menu.id)) return fail("toggle-popover-tray-not-found");
  return position_under_tray(tray->rect(config->menu.id), config->menu.popover_offset, size, app.monitors(),
                             app.pointer_position());
}

void setup(shell::App& app) {
  // The panel hangs under the tray item: an app without a tray has none.
  if (!app.state().try_get<shell::Tray>()) return;
  const auto config = app.state().get<const QuenloConfig>();
  const auto& popover = config->app_windows.popover;
  // Wrapped in a lambda so that each step can return early with its error; the one report below
  // covers them all, and the caller is not told.
  auto made = [&]() -> Result<void> {
    // Drops on the panel go to its page, and it reports the pointer entering
    // and leaving it.
    std::shared_ptr<shell::DragOverlayState> overlay =
        TRY(corvane::init::macos_drag_overlay::setup(app, popover.label(), true));
    auto window = TRY(corvane::init::window::create_webview_window(app, popover, "", std::nullopt, std::move(overlay)));
    if (!window) return fail("setup-popover-get-window");
    TRY_CTX(window->set_opacity(0.0), "setup-popover-to-panel");
    const auto tray = app.state().try_get<shell::Tray>();
    if (!tray || !tray->has_item(config->menu.id)) return fail("setup-popover-tray-not-found");
    const auto* sizes = std::get_if<corvane::config::models::PopoverWindowConfig>(&popover.value);
    // A plain config has no empty size, so the window's own size serves for the placing.
    const shell::WindowSize size = sizes ? whole(sizes->size_empty) : window->state().size;
    TRY_CTX(window->set_position(TRY(position_now(app, size))), "setup-popover-set-position");
    return {};
  };
  if (auto r = made(); !r) app.report_error("popover-window-create-error", r.error());
}

// The order matters: the window is placed and made transparent before show(), so it does not flash
// at its old place or at full opacity.
Result<void> fade_in_at(shell::Window& window, shell::WindowPosition position, shell::WindowSize size) {
  TRY_CTX(window.set_position(position), "toggle-popover-set-position");
  // Raised before the opacity changes, so a fade out still under way finds another number at its
  // end and does not hide the window.
  const std::uint64_t generation = ++fade_generation;
  TRY_CTX(window.set_opacity(0.0), "macos-fade-in");
  if (!show_refused.load()) TRY_CTX(window.show(), "macos-fade-in");
  shell::WindowAnimation animation{.opacity = 1.0, .size = std::nullopt, .duration = kFadeDuration};
  // The size joins the animation just when it differs; otherwise the fade changes the opacity
  // alone.
  if (window.state().size != size) animation.size = size;
  shell::Window* target = &window;
  TRY_CTX(window.animate(animation,
                         [generation, target] {
                           if (fade_generation.load() == generation)
                             ignore_error(target->set_opacity(1.0), "the window lives as long as the run");
                         }),
          "macos-fade-in");
  return {};
}

Result<void> fade_out(shell::Window& window, shell::WindowSize size) {
  const std::uint64_t generation = ++fade_generation;
  // Starts from full opacity, even when a fade in was still under way.
  TRY_CTX(window.set_opacity(1.0), "macos-fade-out");
  shell::WindowAnimation animation{.opacity = 0.0, .size = std::nullopt, .duration = kFadeDuration};
  if (window.state().size != size) animation.size = size;
  shell::Window* target = &window;
  TRY_CTX(window.animate(animation,
                         [generation, target] {
                           // If this fade took 7 and a fade in took 8 before it ended, the
                           // callback sees 8 and leaves the window shown.
                           if (fade_generation.load() == generation)
                             ignore_error(target->hide(), "the window lives as long as the run");
                         }),
          "macos-fade-out");
  return {};
}

// Does not raise fade_generation, so a fade under way still counts as the last one and its end
// callback acts.
Result<void> animate_size_change(shell::Window& window, shell::WindowSize size) {
  if (window.state().size == size) return {};
  shell::WindowAnimation animation{.opacity = std::nullopt, .size = size, .duration = kFadeDuration};
  TRY_CTX(window.animate(animation, nullptr), "macos-animate-size-change");
  return {};
}

// Being mapped is not enough: fade_in_at() maps the window at opacity 0, and it counts as visible
// once the opacity has passed the threshold.
bool is_effectively_visible(const shell::Window& window) {
  const auto state = window.state();
  return state.shown && state.opacity > kVisibleOpacity;
}

Result<std::uint32_t> window_screen_number(const shell::App& app, const shell::Window& window) {
  const auto state = window.state();
  // Without a position there is no centre to look up, and a guessed screen could turn a hide into
  // a move.
  if (!state.position) return fail("is-same-screen-window-screen-unavailable");
  const shell::ScreenRect rect{state.position->x, state.position->y, static_cast<std::int32_t>(state.size.width),
                               static_cast<std::int32_t>(state.size.height)};
  return with_context(screen_number(rect, app.monitors()), "is-same-screen-window-screen-error");
}

// Unlike position_now(), this treats an unknown rectangle as an error: there is no fallback place
// whose screen could be compared with the panel's.
Result<std::uint32_t> tray_icon_screen_number(shell::App& app) {
  if (!runtime::is_main_thread()) return fail("macos-is-same-screen-mtm-unavailable");
  const auto config = app.state().get<const QuenloConfig>();
  const auto tray = app.state().try_get<shell::Tray>();
  if (!tray || !tray->has_item(config->menu.id)) return fail("tray-icon-ns-status-item-not-found");
  const auto rect = tray->rect(config->menu.id);
  if (!rect) return fail("tray-icon-button-window-unavailable");
  return screen_number({rect->x, rect->y, rect->width, rect->height}, app.monitors());
}

void set_show_refused_for_tests(bool refused) { show_refused.store(refused); }

}  // namespace quenlo::features::popover::window
