#pragma once
// The window-state plugin: the main window's size, position and maximised
// and full-screen flags are saved when it closes and when the program quits,
// and come back when it is created again. No other window is kept, and
// neither visibility nor decorations are.
//
// The file, $XDG_CONFIG_HOME/com.quenlo/.window-state.json, holds one entry
// per label:
//   {"main":{"width":880,"height":740,"x":40,"y":30,"maximized":false,"fullscreen":false}}
// ("x" and "y" only once the window had a position).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "shell/app.hpp"

namespace quenlo::plugins::window_state {

inline constexpr std::string_view kPluginName = "window-state";
inline constexpr std::string_view kFileName = ".window-state.json";

// What may be kept of a window.
enum StateFlags : std::uint32_t {
  kSize = 1,
  kPosition = 2,
  kMaximized = 4,
  kVisible = 8,
  kDecorations = 16,
  kFullscreen = 32,
};
inline constexpr std::uint32_t kStateFlags = kSize | kPosition | kMaximized | kFullscreen;
static_assert(kStateFlags == 39);

// A file larger than this is not read.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;

struct SavedWindow {
  shell::WindowSize size{};
  std::optional<shell::WindowPosition> position{};
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const SavedWindow&) const = default;
};

// The entry of `label` in the file's text: nothing when the file has none,
// an error when the text is not a well-formed state file.
Result<std::optional<SavedWindow>> parse_state(std::string_view text, std::string_view label);
// The file's text with `label`'s entry alone.
std::string state_text(std::string_view label, const SavedWindow& saved);

// Registers the keeper of the main window's state (a
// corvane::init::WindowStateKeeper) as managed state.
shell::Plugin plugin();

// At quit, after the event loop: saves the main window as it is, if it is open.
void save(const shell::App& app);

}  // namespace quenlo::plugins::window_state
