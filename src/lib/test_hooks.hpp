#pragma once
// What the test build makes at start, for the desktop tests of parts whose
// owners come later in the start (the popover and its observers):
//   QUENLO_TEST_POPOVER_OVERLAY=1: the popover's window with its overlay
//     tracking the pointer, and a subscriber of the mouse-events mediator
//     that emits each byte as "__test_mouse_event" {"byte": n};
//   QUENLO_TEST_DRAGNDROP_MANAGER=1: the drag-and-drop manager, registered
//     and active, whose messages are emitted as "__test_dragndrop_message"
//     {"type": "FilesDragged", "paths": [...], "option_held": bool} or
//     {"type": "DragEnded"}.
#include "shell/fwd.hpp"

namespace quenlo::lib {

// On the main thread, before the other windows are set up; nothing outside
// the test build.
void start_test_hooks(shell::App& app);

}  // namespace quenlo::lib
