#pragma once
// What the desktop's input does outside our windows: drags that any program
// starts, and the left button going down and up anywhere. Handlers run on
// the monitor's own thread and must not block.
#include <cstdint>
#include <functional>
#include <memory>

#include "error/error.hpp"

namespace quenlo::platform {

// A program took the drag selection: a drag began.
struct DragNotice {
  // How many drags began since the monitor started, this one included.
  std::int64_t change_count = 0;
  // The drag offers a file list (it says so; its data is not taken).
  bool has_files = false;
  // Alt (Mod1) is held now.
  bool alt_held = false;
};

struct InputMonitorHandlers {
  std::function<void(const DragNotice&)> drag;
  std::function<void()> left_button_pressed;
  std::function<void()> left_button_released;
};

class InputMonitor {
 public:
  virtual ~InputMonitor() = default;
  // How many drags began since the monitor started.
  virtual std::int64_t change_count() const = 0;
  // Ends the thread; no handler runs after it returns (unless called from one).
  virtual void stop() = 0;
};

// The monitor on X11, over a connection and a thread of its own. Fails with
// "input-monitor-unavailable " and the reason under Wayland (WAYLAND_DISPLAY
// set), without a display, or when the server lacks XFixes or XInput 2.
Result<std::shared_ptr<InputMonitor>> start_x11_input_monitor(InputMonitorHandlers handlers);

}  // namespace quenlo::platform
