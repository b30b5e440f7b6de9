#pragma once
// What a window's drag overlay reports: file drags over its webview and, for
// a window that tracks the pointer, the pointer entering and leaving it. The
// shell's view sends these on the window's two channels; the application
// forwards them to the page and to the pointer's subscribers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.hpp"
#include "shell/ipc.hpp"

namespace quenlo::shell {

// A drag location in the view, origin at its top left corner.
struct DragPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DragPosition&) const = default;
};

struct DragOverlayEvent {
  enum class Kind : std::uint8_t { enter, over, drop, leave, error };
  Kind kind = Kind::leave;
  DragPosition position{};
  std::vector<std::string> paths{};
  // drop: Alt (the desktop's Option) was held at the drop.
  bool alt_is_pressed = false;
  // error: what failed.
  std::string message{};
  bool operator==(const DragOverlayEvent&) const = default;
};

// Pointer bytes of a window that tracks the pointer.
inline constexpr std::uint8_t kPointerEntered = 0;
inline constexpr std::uint8_t kPointerExited = 1;

// A window's overlay: made by the application, kept by the window's view for
// as long as the view lives (its senders keep the forwarding tasks going).
struct DragOverlayState {
  // Where received files would go; no desktop here offers promised files.
  std::string directory;
  runtime::Sender<DragOverlayEvent> drag;
  runtime::Sender<std::uint8_t> mouse;
  // Reports the pointer entering and leaving the view.
  bool track_mouse = false;
};

// The window event an enter, over, drop or leave is emitted as:
// "drag-enter", "drag-over", "drag-drop", "drag-leave"; empty for an error.
std::string_view drag_event_name(DragOverlayEvent::Kind kind);

// The page's payload: enter {position, paths}, over {position}, drop
// {position, paths, alt_is_pressed}, leave null; members in that order.
JsonText drag_event_payload(const DragOverlayEvent& event);

// A coordinate as a whole number: saturated at the limits, NaN as 0.
std::int32_t saturating_i32(double value);

// Whether a dragged file's path is kept: not empty, its name not hidden
// (beginning with "."), and with `skip_temporary_folders` not under
// "/var/folders/" (the rule of a desktop whose promised files land there;
// no path here is under it).
bool keeps_dragged_path(std::string_view path, bool skip_temporary_folders);

}  // namespace quenlo::shell
