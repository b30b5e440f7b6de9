#pragma once
// Background tasks that belong to an owner instead of being detached: closing
// the scope cancels the ones still running and waits until every one has
// ended, so that nothing they refer to goes before them.
//
//   scope.spawn(watch_changes(store));   // runs until it ends or the scope closes
//   scope.close();                       // at quit, from the main thread
#include <cstddef>
#include <exception>
#include <memory>

#include "runtime/task.hpp"

namespace quenlo::runtime {

class TaskScope {
 public:
  TaskScope();
  // Cancels what still runs, without waiting (close() waits).
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts the task on the current runtime. Once the scope is closing, the
  // task is dropped unstarted and the answer is false. An exception escaping
  // the task goes to the panic hook, unless it is the scope's cancellation.
  bool spawn(Task<void> task) const;

  // Refuses new tasks and cancels the running ones at their next suspension
  // point, without waiting for them.
  void cancel() const;

  // cancel(), then blocks until every task has ended (a task waiting for a blocking job
  // ends after the job). Idempotent. From a plain thread: never a runtime
  // worker, nor a task of the scope.
  void close() const;

  // Tasks started and not ended yet.
  size_t running() const;

 private:
  struct State;
  static Task<void> run(Task<void> task, std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Whether an exception that ended a task is its cancellation (a closed scope,
// a dropped JoinSet) rather than a failure.
bool is_cancellation(std::exception_ptr error) noexcept;

}  // namespace quenlo::runtime
