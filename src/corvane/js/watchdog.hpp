#pragma once
// A time limit on JavaScript the program does not trust to end (code being
// imported): when a guarded call runs past it, every instance attached to the
// watchdog is interrupted, so the call fails instead of holding its thread.
#include <chrono>
#include <memory>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::corvane::js {

class Engine;

class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches the instance from now on; one attached after the watchdog fired
  // is interrupted at once. An instance stays interrupted once fired.
  void attach(const Engine& engine);
  // Whether a guarded call ran past the limit.
  bool fired() const;
  // Stops the watchdog for good: a limit reached later interrupts nothing.
  // Whether it had fired.
  bool disarm();

  // Awaits `call` with the limit counted from now.
  template <class T>
  ::quenlo::runtime::Task<Result<T>> guard(::quenlo::runtime::Task<Result<T>> call) {
    std::shared_ptr<void> clock = co_await start_clock();
    Result<T> result = co_await std::move(call);
    clock.reset();
    co_return result;
  }

 private:
  // Starts a timer that fires the watchdog; releasing the handle stops it.
  ::quenlo::runtime::Task<std::shared_ptr<void>> start_clock();

  struct State;
  std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_;
};

}  // namespace quenlo::corvane::js
