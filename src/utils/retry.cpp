/*
 * Computes back-off waits that saturate instead of overflowing, and waits them out on a timer of
 * the calling coroutine's executor.
 */
#include "utils/retry.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace quenlo::utils::retry {

Delay backoff_delay(Delay initial_delay, std::uint32_t retries) {
  const std::uint64_t power =
      retries >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << retries);
  const auto limit = std::numeric_limits<Delay::rep>::max();
  const Delay::rep base = initial_delay.count();
  // Dividing the limit tests for overflow without causing it. A base of 100 ms with 3 retries
  // passes and gives 100 * 8 = 800 ms.
  if (base > 0 && static_cast<std::uint64_t>(base) > static_cast<std::uint64_t>(limit) / power) return Delay::max();
  return Delay(base * static_cast<Delay::rep>(power));
}

runtime::Task<void> sleep_on_timer(Delay delay) {
  // The timer's own clock cannot hold every duration: a century is forever here.
  const Delay capped = std::min<Delay>(delay, std::chrono::hours(24 * 365 * 100));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, capped);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quenlo::utils::retry
