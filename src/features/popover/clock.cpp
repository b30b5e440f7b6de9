#include "features/popover/clock.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.hpp"

namespace quenlo::features::popover::clock {

namespace {

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(boost::asio::io_context& io) : timer_(io) {}
  // Only the flag: the timer itself is not to be touched from two threads.
  void cancel() override { cancelled_.store(true); }
  boost::asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

class RuntimeClock final : public Clock {
 public:
  std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> f) override {
    auto timer = std::make_shared<AsioTimer>(runtime::Runtime::current().io());
    timer->timer_.expires_after(delay);
    // The handler keeps the timer alive until it ran or was cancelled.
    timer->timer_.async_wait([timer, f = std::move(f)](const boost::system::error_code& error) {
      if (!error && !timer->cancelled_.load()) f();
    });
    return timer;
  }
};

}  // namespace

std::shared_ptr<Clock> runtime_clock() { return std::make_shared<RuntimeClock>(); }

}  // namespace quenlo::features::popover::clock
