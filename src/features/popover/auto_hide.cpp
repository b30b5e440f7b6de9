/*
 * Turns one visibility event into calls on the panel and keeps no state of its own: drags and
 * finished processing show it or schedule its hide, and the pointer moves it between AutoShown and
 * Hovered.
 */
#include "features/popover/auto_hide.hpp"

namespace quenlo::features::popover::auto_hide {

using manager::VisibilityState;

void apply(VisibilityEvent event, Panel& panel, const Settings& settings) {
  switch (event) {
    case VisibilityEvent::DragActive:
      panel.cancel_hide_task();
      panel.request_visible();
      return;
    case VisibilityEvent::DragInactive:
      // With automatic hiding off, a drag's end still schedules a hide, after 300 ms and with
      // only_busy false.
      if (!settings.auto_hide) return panel.schedule_hide(false, kEmptyDragHideDelay);
      // Files dropped on it keep the panel for the full timeout.
      panel.schedule_hide(true, panel.has_popover_files(false) ? settings.timeout : kEmptyDragHideDelay);
      return;
    case VisibilityEvent::ProcessingCompleted:
      if (settings.auto_hide) panel.schedule_hide(true, settings.timeout);
      return;
    case VisibilityEvent::PointerEntered: {
      auto state = panel.get_visibility_state();
      // Only AutoShown goes on, so a pointer over a Requested or UserShown panel changes neither
      // its state nor a pending hide.
      if (!state || *state != VisibilityState::AutoShown) return;
      panel.cancel_hide_task();
      if (!panel.set_visibility_state(VisibilityState::Hovered)) return;
      panel.request_visible();
      return;
    }
    case VisibilityEvent::PointerExited: {
      auto state = panel.get_visibility_state();
      if (!state || *state != VisibilityState::Hovered) return;
      if (!panel.set_visibility_state(VisibilityState::AutoShown)) return;
      if (settings.auto_hide) panel.schedule_hide(true, settings.timeout);
      return;
    }
  }
}

}  // namespace quenlo::features::popover::auto_hide
