#pragma once
// The asynchronous runtime: one io_context run by one worker thread per
// processor, and a pool of threads for blocking work (files, processes).
//
//   runtime::spawn(do_work());                                  // detached task
//   auto bytes = co_await runtime::spawn_blocking([&] { return read_file(p); });
//
// This header keeps Asio out except for the awaitable type.
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "error/error.hpp"
#include "runtime/panic.hpp"
#include "runtime/task.hpp"

namespace boost::asio {
class io_context;
}

namespace quenlo::runtime {

class Runtime {
 public:
  // workers = 0: one per processor. Blocking jobs beyond max_blocking_threads queue.
  explicit Runtime(unsigned workers = 0, size_t max_blocking_threads = 512);
  // Calls shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the workers, refuses queued blocking jobs, waits for running ones
  // and joins every thread; then destroys every task that has not finished, so
  // what they hold is released here. Call it before destroying what tasks may
  // refer to. Idempotent. Afterwards nothing runs: I/O objects of io() may
  // still be destroyed, and work given to the runtime is dropped unrun. Not
  // from one of the runtime's own threads.
  void shutdown();

  boost::asio::io_context& io();
  // Blocking-pool threads alive now (idle ones leave after a while).
  size_t blocking_thread_count() const;

  // The process's runtime; aborts when none was set.
  static Runtime& current();
  // A runtime that is destroyed while current unsets itself.
  static void set_current(Runtime* runtime);

  // Runs job on the blocking pool. It is called exactly once: with true on a
  // pool thread, or with false when it cannot run (shutting down, or no thread
  // could be started).
  void submit_blocking(std::move_only_function<void(bool run)> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts a task detached on the current runtime. An exception that escapes it
// goes to the panic hook; the process carries on.
void spawn(Task<void> task);

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Result<R> for a function returning R; a function that already returns a
// Result<X> gives Result<X>.
template <class R>
using flat_result_t = std::conditional_t<is_result<R>::value, R, Result<R>>;

// A callable and the room for its outcome, shared by the caller and the thread
// that runs it (the caller may stop waiting first).
template <class F>
struct Call {
  using R = std::invoke_result_t<F&>;
  using Out = flat_result_t<R>;

  explicit Call(F fn) : f(std::move(fn)) {}

  // A thrown exception is a panic: the hook sees it and the caller gets `failure`.
  void run(const char* failure) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        out.emplace();
      } else {
        out.emplace(f());
      }
    } catch (...) {
      report_panic(std::current_exception());
      out.emplace(std::unexpected(Error::msg(failure)));
    }
  }

  F f;
  std::optional<Out> out;
};

// Runs job on the blocking pool of the current runtime and waits for it; fails
// only when the pool cannot run it.
Task<Result<void>> run_blocking(std::move_only_function<void()> job);

}  // namespace detail

// Runs f on the blocking pool and returns its result. A throwing f gives the
// error "background task failed"; an f that returns Result<X> gives Result<X>.
// The caller waits for f even when its task is cancelled meanwhile (f may
// refer to the caller's frame); the cancellation takes effect afterwards.
template <class F>
  requires std::invocable<F&>
Task<detail::flat_result_t<std::invoke_result_t<F&>>> spawn_blocking(F f) {
  auto call = std::make_shared<detail::Call<F>>(std::move(f));
  // A named job: GCC 12 mishandles a temporary converted for a coroutine's
  // argument inside a co_await expression.
  std::move_only_function<void()> job = [call] { call->run("background task failed"); };
  CO_TRY_VOID(co_await detail::run_blocking(std::move(job)));
  co_return std::move(*call->out);
}

}  // namespace quenlo::runtime
