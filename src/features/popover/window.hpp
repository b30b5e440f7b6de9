#pragma once
// The popover panel: the "popover" window made once at start, left hidden
// under the tray item, and the operations the manager uses on it (placing,
// fading in and out, animated resizes, effective visibility, screens). All on
// the main thread but the pure placement.
#include <cstdint>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace quenlo::features::popover::window {

// A panel that is mapped and fainter than this counts as hidden.
inline constexpr double kVisibleOpacity = 0.01;
inline constexpr std::chrono::milliseconds kFadeDuration{200};

// Where the panel's top-left corner goes for a panel of `size`: `offset`
// below the item's lower-left corner, moved inside the work area of the
// item's monitor (above the item when there is no room below); with no item
// rectangle, the top right of the pointer's monitor (the first monitor when
// the pointer is nowhere). Without monitors, the point as it is.
shell::WindowPosition position_under_tray(const std::optional<shell::TrayRect>& item, double offset,
                                          shell::WindowSize size, const std::vector<shell::Monitor>& monitors,
                                          const std::optional<shell::WindowPosition>& pointer);

// The index of the monitor holding the rectangle's centre, else of the one
// nearest to it; "screen-number-no-monitor" without monitors.
Result<std::uint32_t> screen_number(const shell::ScreenRect& rect, const std::vector<shell::Monitor>& monitors);

// Set-up at start, on the main thread: makes the window, places it under the
// tray item and leaves it hidden. Failures are reported as
// "popover-window-create-error"; the start goes on.
void setup(shell::App& app);

// The popover's position now, under the item.
Result<shell::WindowPosition> position_now(shell::App& app, shell::WindowSize size);

Result<void> fade_in_at(shell::Window& window, shell::WindowPosition position, shell::WindowSize size);
Result<void> fade_out(shell::Window& window, shell::WindowSize size);
Result<void> animate_size_change(shell::Window& window, shell::WindowSize size);
bool is_effectively_visible(const shell::Window& window);
// The screens of the window and of the tray item.
Result<std::uint32_t> window_screen_number(const shell::App& app, const shell::Window& window);
Result<std::uint32_t> tray_icon_screen_number(shell::App& app);

// For tests: from now on a show does not map the panel (a panel that never
// appears).
void set_show_refused_for_tests(bool refused);

}  // namespace quenlo::features::popover::window
