#pragma once
// The application's place in the desktop's task bar, the Linux form of its
// dock icon: while the icon is hidden every window stays out of the task bar
// and the window switcher, and so does every window made later. The popover
// always does. Managed state; the window factory reads the policy.
#include <atomic>

#include "error/error.hpp"
#include "shell/fwd.hpp"

namespace quenlo::shell {

class Dock {
 public:
  // Whether the icon is hidden; any thread.
  bool hidden() const { return hidden_.load(); }
  // The policy for the windows made from now on; changes no window.
  void set_policy(bool hidden) { hidden_.store(hidden); }
  // The policy, then each window's hint to match. On the main thread; the
  // first window that refuses its hint is the error, after the others got theirs.
  Result<void> apply(App& app, bool hidden);

 private:
  std::atomic<bool> hidden_{false};
};

}  // namespace quenlo::shell
