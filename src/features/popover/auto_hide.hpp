#pragma once
// The rules that show and hide the popover by themselves: a visibility event
// (a drag began or ended, the popover's files completed, the pointer came or
// went) acts on the panel through the manager's requests and its delayed
// hide. A popover the user opened is never hidden here.
#include <chrono>
#include <cstdint>

#include "error/error.hpp"
#include "features/popover/manager.hpp"

namespace quenlo::features::popover::auto_hide {

enum class VisibilityEvent : std::uint8_t {
  DragActive = 0,
  DragInactive = 1,
  ProcessingCompleted = 2,
  PointerEntered = 3,
  PointerExited = 4,
};

// A drag that ends with no popover files hides the panel after this.
inline constexpr std::chrono::milliseconds kEmptyDragHideDelay{300};

struct Settings {
  bool auto_hide = true;                    // enable_popover_auto_hide
  std::chrono::milliseconds timeout{5000};  // popover_auto_hide_timeout_ms
};

// What the rules ask of the manager.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual Result<manager::VisibilityState> get_visibility_state() const = 0;
  virtual Result<void> set_visibility_state(manager::VisibilityState state) = 0;
  virtual void cancel_hide_task() = 0;
  virtual void schedule_hide(bool only_busy, std::chrono::milliseconds delay) = 0;
  virtual bool has_popover_files(bool only_busy) const = 0;
  // Visible, Auto, hidden at once: shows a hidden panel, resizes a shown one.
  virtual void request_visible() = 0;
};

// Applies the rule of `event`. State errors make the rule do nothing.
void apply(VisibilityEvent event, Panel& panel, const Settings& settings);

}  // namespace quenlo::features::popover::auto_hide
