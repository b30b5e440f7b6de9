#pragma once
// Where a window's saved geometry comes back and goes out: the window-state
// plugin installs a keeper as managed state, the window factory asks it for
// what was saved of a new window, and the window events hand it every event.
#include "shell/window.hpp"

namespace quenlo::corvane::init {

class WindowStateKeeper {
 public:
  virtual ~WindowStateKeeper() = default;
  // Before the window is built: the saved size, so that it opens at it.
  virtual void prepare(shell::WindowOptions& options) = 0;
  // Right after: the saved position, then maximised and full screen.
  virtual void restore(shell::Window& window) = 0;
  // Every event of every window, on the main thread.
  virtual void on_window_event(shell::Window& window, const shell::WindowEvent& event) = 0;
};

}  // namespace quenlo::corvane::init
