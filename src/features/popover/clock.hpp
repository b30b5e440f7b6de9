#pragma once
// The popover's timers: the delayed hide and the show's verification run on
// a clock that a test can drive by hand.
#include <chrono>
#include <functional>
#include <memory>

namespace quenlo::features::popover::clock {

class Timer {
 public:
  virtual ~Timer() = default;
  // The callback does not run after this returns (unless it is running).
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Runs `f` once after `delay` on a thread of the clock's; the handle
  // cancels it.
  virtual std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> f) = 0;
};

// The runtime's timers, callbacks on its workers.
std::shared_ptr<Clock> runtime_clock();

}  // namespace quenlo::features::popover::clock
