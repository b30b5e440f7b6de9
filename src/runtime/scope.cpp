/*
 * Starts tasks for an owner that can later cancel them together and block until they are gone.
 * spawn() counts a task in and hands it, wrapped in run(), to the JoinCore, which delivers
 * cancellation. run() counts it out as it ends, and close() sleeps until the count is zero. The
 * wrappers share the state, so the scope may go first.
 */
#include "runtime/scope.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

#include "runtime/panic.hpp"
#include "runtime/sync.hpp"

namespace quenlo::runtime {

struct TaskScope::State {
  std::shared_ptr<detail::JoinCore> core = std::make_shared<detail::JoinCore>();
  std::mutex m;
  std::condition_variable ended;
  size_t running = 0;
  bool closing = false;
};

namespace {

// Counts the task out however its frame goes: finished, cancelled, or
// destroyed unfinished by a runtime that shuts down.
class Membership {
 public:
  explicit Membership(std::function<void()> leave) : leave_(std::move(leave)) {}
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership() { leave_(); }

 private:
  std::function<void()> leave_;
};

}  // namespace

Task<void> TaskScope::run(Task<void> task, std::shared_ptr<State> s) {
  std::function<void()> leave = [s] {
    std::lock_guard lk(s->m);
    --s->running;
    s->ended.notify_all();
  };
  Membership member(std::move(leave));
  try {
    co_await std::move(task);
  } catch (...) {
    // Once the scope is cancelled, whatever escapes the task is put down to that and dropped.
    if (!s->core->cancelled()) report_panic(std::current_exception());
  }
}

TaskScope::TaskScope() : s_(std::make_shared<State>()) {}

TaskScope::~TaskScope() { s_->core->cancel_all(); }

bool TaskScope::spawn(Task<void> task) const {
  {
    std::lock_guard lk(s_->m);
    if (s_->closing) return false;
    // Counted under the lock that guards closing: a concurrent close() either has this task
    // refused or waits for it.
    ++s_->running;
  }
  s_->core->start(run(std::move(task), s_));
  return true;
}

void TaskScope::cancel() const {
  {
    std::lock_guard lk(s_->m);
    s_->closing = true;
  }
  s_->core->cancel_all();
}

void TaskScope::close() const {
  cancel();
  std::unique_lock lk(s_->m);
  s_->ended.wait(lk, [this] { return s_->running == 0; });
}

bool is_cancellation(std::exception_ptr error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Only the code is compared, so an I/O operation aborted for another reason counts too.
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

size_t TaskScope::running() const {
  std::lock_guard lk(s_->m);
  return s_->running;
}

}  // namespace quenlo::runtime
