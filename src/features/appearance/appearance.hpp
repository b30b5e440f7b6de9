#pragma once
// Window chrome the web UI adjusts: the main window's background tint, and
// the caption overlay's maximise button, which this desktop has no overlay
// for (the region is read and checked, and changes nothing).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "corvane/config/models.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::appearance {

// The tint belongs to the main window whatever its configured label.
inline constexpr std::string_view kTintWindowLabel = "main";

struct WindowsHitTestRect {
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t left = 0;
  bool operator==(const WindowsHitTestRect&) const = default;
};
template <class = void>
auto describe(codec::of<WindowsHitTestRect>) {
  return codec::record("WindowsHitTestRect", codec::field("top", &WindowsHitTestRect::top),
                       codec::field("right", &WindowsHitTestRect::right),
                       codec::field("bottom", &WindowsHitTestRect::bottom),
                       codec::field("left", &WindowsHitTestRect::left));
}

struct WindowsCaptionOverlayRegion {
  std::optional<WindowsHitTestRect> maximizeButton;
  bool operator==(const WindowsCaptionOverlayRegion&) const = default;
};
template <class = void>
auto describe(codec::of<WindowsCaptionOverlayRegion>) {
  return codec::record("WindowsCaptionOverlayRegion",
                       codec::optional("maximizeButton", &WindowsCaptionOverlayRegion::maximizeButton));
}

// Recolours the main window's background on the main thread; done at once
// there. A missing main window is no failure.
void update_window_tint_color(shell::App& app, corvane::config::models::Color color);

namespace commands {
runtime::Task<Result<void>> update_window_tint_color(corvane::config::models::Color color, shell::App& app);
runtime::Task<Result<void>> update_windows_caption_overlay_region(std::string label,
                                                                  WindowsCaptionOverlayRegion region);
}  // namespace commands

}  // namespace quenlo::features::appearance
