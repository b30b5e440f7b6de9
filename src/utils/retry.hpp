#pragma once
// Retries with exponential back-off: the operation is attempted again after
// initial_delay * 2^retries (the power saturating at the largest 32-bit
// value, the product at the largest duration), until it succeeds or
// max_retries further attempts have failed.
#include <chrono>
#include <cstdint>
#include <functional>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::utils::retry {

using Delay = std::chrono::milliseconds;
// How a wait is made; the runtime's timer unless a test gives its own.
using Sleep = std::function<runtime::Task<void>(Delay)>;

runtime::Task<void> sleep_on_timer(Delay delay);

// The wait after the failed attempt number `retries` (counted from 0).
Delay backoff_delay(Delay initial_delay, std::uint32_t retries);

// `operation` is called for each attempt and returns a Task<Result<T>>.
template <class Operation>
auto retry_with_backoff(Operation operation, Delay initial_delay, std::uint32_t max_retries, Sleep sleep = sleep_on_timer)
    -> decltype(operation()) {
  std::uint32_t retries = 0;
  while (true) {
    auto result = co_await operation();
    if (result || retries == max_retries) co_return result;
    ignore_error(result, "another attempt follows");
    const Delay delay = backoff_delay(initial_delay, retries);
    co_await sleep(delay);
    ++retries;
  }
}

}  // namespace quenlo::utils::retry
