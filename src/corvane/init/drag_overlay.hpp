#pragma once
// A window's drag overlay: the two channels its view reports on, and the two
// tasks that take the reports to the window's page (as the drag events) and
// to the mouse-events mediator.
#include <memory>
#include <string>

#include "error/error.hpp"
#include "runtime/channel.hpp"
#include "shell/drag_overlay.hpp"
#include "shell/fwd.hpp"

namespace quenlo::corvane::init::mediator {
class MouseEventsMediator;
}

namespace quenlo::corvane::init::macos_drag_overlay {

// The directory promised files would be received in, under the cache.
inline constexpr std::string_view kDirectory = "macos-temporary-items-screencaptureui";

// Makes the overlay of the window `label` and starts its two tasks; fails
// with "macos-drag-overlay-directory-error" when the cache directory cannot
// be resolved (then nothing is started). `track_mouse`: the view reports the
// pointer (the popover's, not the main window's).
Result<std::shared_ptr<shell::DragOverlayState>> setup(shell::App& app, std::string label, bool track_mouse);

// Until every sender is gone: enter, over, drop and leave go to the window
// `label` as its drag events; an error is reported as
// "macos-drag-overlay-error" with {"window_label": label}.
runtime::Task<void> forward_drag_events(shell::App& app, runtime::Receiver<shell::DragOverlayEvent> receiver,
                                        std::string directory, std::string label);

// Until every sender is gone: each pointer byte to the mediator, if there is one.
runtime::Task<void> forward_mouse_events(runtime::Receiver<std::uint8_t> receiver,
                                         std::shared_ptr<mediator::MouseEventsMediator> mediator);

}  // namespace quenlo::corvane::init::macos_drag_overlay
