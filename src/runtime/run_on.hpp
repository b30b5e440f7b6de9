#pragma once
// Running a task on another executor (a strand of its own) and waiting for it.
//
//   CO_TRY(auto out, co_await runtime::run_on(strand, collect(child)));
//
// Unlike awaiting asio::co_spawn with use_awaitable, a cancellation of the
// waiting task reaches the task only while it still runs: Asio's own hand-over
// may deliver it after the task ended and its handler was freed.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace quenlo::runtime {
namespace detail {

// Starts the task on `executor` and waits until it ended, rethrowing what it
// threw. A cancellation of the waiting task is passed on to the task on its
// executor; the wait goes on until the task ended, since it may refer to what
// the waiter holds.
Task<void> run_to_end_on(boost::asio::any_io_executor executor, Task<void> task);

template <class T>
Task<void> keep_result(std::shared_ptr<std::optional<T>> out, Task<T> task) {
  out->emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
Task<T> run_on(boost::asio::any_io_executor executor, Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  Task<void> kept = detail::keep_result(out, std::move(task));
  co_await detail::run_to_end_on(std::move(executor), std::move(kept));
  co_return std::move(**out);
}

}  // namespace quenlo::runtime
