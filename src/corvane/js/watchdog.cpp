/*
 * Interrupts a group of engines when a guarded call outlasts its limit. The watchdog and its timer
 * handler share one state, whose mutex covers the two flags and the list of cores. Cores are held
 * weakly, so watching an instance does not keep it alive. Dropping the clock handle cancels the
 * timer.
 */
#include "corvane/js/watchdog.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <vector>

#include "corvane/js/core.hpp"

namespace quenlo::corvane::js {

struct Watchdog::State {
  std::mutex mutex;
  bool fired = false;
  bool disarmed = false;
  std::vector<std::weak_ptr<Core>> cores;
};

namespace {

// The running clock; released when the guarded call ends.
struct Clock {
  explicit Clock(asio::steady_timer t) : timer(std::make_shared<asio::steady_timer>(std::move(t))) {}
  ~Clock() { timer->cancel(); }
  std::shared_ptr<asio::steady_timer> timer;
};

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds limit) : limit_(limit), state_(std::make_shared<State>()) {}

void Watchdog::attach(const Engine& engine) {
  std::shared_ptr<Core> core = engine.core();
  {
    std::lock_guard lock(state_->mutex);
    // The test and the insertion share one lock, so a core is either in the list the handler
    // copies or finds fired already set; none slips between.
    if (!state_->fired || state_->disarmed) {
      state_->cores.push_back(core);
      return;
    }
  }
  core->interrupt();
}

bool Watchdog::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

bool Watchdog::disarm() {
  std::lock_guard lock(state_->mutex);
  state_->disarmed = true;
  return state_->fired;
}

::quenlo::runtime::Task<std::shared_ptr<void>> Watchdog::start_clock() {
  auto executor = co_await asio::this_coro::executor;
  auto clock = std::make_shared<Clock>(asio::steady_timer(executor, limit_));
  std::weak_ptr<State> watched = state_;
  // The handler keeps the timer alive until it has run.
  clock->timer->async_wait([watched, timer = clock->timer](const boost::system::error_code& ec) {
    // Cancelling the timer ends here with an error code, so a call that finished in time
    // interrupts nothing.
    if (ec) return;
    std::shared_ptr<State> state = watched.lock();
    if (!state) return;
    std::vector<std::weak_ptr<Core>> cores;
    {
      std::lock_guard lock(state->mutex);
      if (state->disarmed) return;
      state->fired = true;
      // The list is copied so that the cores are interrupted without holding the mutex.
      cores = state->cores;
    }
    for (const auto& weak : cores)
      if (std::shared_ptr<Core> core = weak.lock()) core->interrupt();
  });
  co_return clock;
}

}  // namespace quenlo::corvane::js
