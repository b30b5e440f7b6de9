#pragma once
// The main thread runs the shell's event loop; window, menu and pasteboard work
// must run there.
//
//   runtime::post_to_main_thread([] { ... });        // returns once queued
//   CO_TRY(auto size, co_await runtime::run_on_main_thread([&] { return window.size(); }));
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace quenlo::runtime {

bool is_main_thread();
// Marks the calling thread as the main thread and names it "main". MainLoop
// does it; a shell with its own loop calls it before the loop starts.
void mark_main_thread();

// How work is queued on the main thread's loop; the poster returns false when
// it cannot queue. The headless MainLoop installs itself; the GTK shell
// installs one over its main context.
void set_main_thread_poster(std::function<bool(std::function<void()>)> poster);

// Queues f on the main thread and returns at once, without waiting for it.
// Only a failure to queue is an error ("main-thread-post-failed"). An
// exception escaping f goes to the panic hook.
Result<void> post_to_main_thread(std::function<void()> f);

namespace detail {
// Runs job on the main thread and waits for it. Errors: "main-thread-post-failed"
// when it cannot be queued, "main-thread-task-dropped" when the loop ended
// before running it.
Task<Result<void>> main_thread_call(std::move_only_function<void()> job);
Result<void> main_thread_call_blocking(std::move_only_function<void()> job);
}  // namespace detail

// Runs f on the main thread and resumes with its result; runs f inline when
// already there. A throwing f gives "main-thread-task-failed"; an f that returns
// Result<X> gives Result<X>.
template <class F>
  requires std::invocable<F&>
Task<detail::flat_result_t<std::invoke_result_t<F&>>> run_on_main_thread(F f) {
  auto call = std::make_shared<detail::Call<F>>(std::move(f));
  if (is_main_thread()) {
    call->run("main-thread-task-failed");
  } else {
    std::move_only_function<void()> job = [call] { call->run("main-thread-task-failed"); };  // named: see spawn_blocking
    CO_TRY_VOID(co_await detail::main_thread_call(std::move(job)));
  }
  co_return std::move(*call->out);
}

// The same for a plain thread (it blocks); never call it on a runtime worker.
template <class F>
  requires std::invocable<F&>
detail::flat_result_t<std::invoke_result_t<F&>> run_on_main_thread_blocking(F f) {
  auto call = std::make_shared<detail::Call<F>>(std::move(f));
  if (is_main_thread()) {
    call->run("main-thread-task-failed");
  } else {
    TRY(detail::main_thread_call_blocking([call] { call->run("main-thread-task-failed"); }));
  }
  return std::move(*call->out);
}

// The headless shell's main-thread loop: a task queue.
class MainLoop {
 public:
  // Marks the constructing thread as the main thread and installs the loop as
  // the main-thread poster (until it is destroyed).
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs queued tasks until quit(); returns quit's code. Tasks still queued
  // then are dropped, and post() fails from then on.
  int run();
  // Queues f; false once the loop has ended.
  bool post(std::function<void()> f);
  // Ends run() after the task that is running; any thread. The first code wins.
  void quit(int code);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenlo::runtime
