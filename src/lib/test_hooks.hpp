#pragma once
// What the test build makes at start, for the desktop tests that watch the
// drops and the drags below the popover's own reactions:
//   QUENLO_TEST_POPOVER_OVERLAY=1: the popover's panel shown, and a
//     subscriber of the mouse-events mediator that emits each byte as
//     "__test_mouse_event" {"byte": n};
//   QUENLO_TEST_DRAGNDROP_MANAGER=1: the drag-and-drop manager, registered
//     and active, whose messages are emitted as "__test_dragndrop_message"
//     {"type": "FilesDragged", "paths": [...], "option_held": bool} or
//     {"type": "DragEnded"}. The test then owns the drags: the popover's
//     observers are not activated at start, so no panel comes and goes.
#include "shell/fwd.hpp"

namespace quenlo::lib {

// On the main thread, after the popover's window is set up; nothing outside
// the test build.
void start_test_hooks(shell::App& app);

// Whether the test owns the drag-and-drop manager (always false outside the
// test build).
bool test_owns_the_drags();

}  // namespace quenlo::lib
