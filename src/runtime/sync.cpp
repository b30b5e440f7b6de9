/*
 * Implements waiting for tasks without blocking a thread: under a short std::mutex lock the code
 * checks the state and, if it must wait, parks a ticket, then awaits it unlocked. A woken
 * AsyncMutex waiter already owns the mutex, while a Ready waiter loops to read the outcome.
 * JoinCore gives each task a strand and a signal, and cancels by posting the emit to that strand.
 */
#include "runtime/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <vector>

#include "runtime/runtime.hpp"

namespace quenlo::runtime {

namespace asio = boost::asio;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Lets go of the mutex held so far, which would otherwise stay locked for good once m_ is
    // overwritten.
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // m_ is cleared first, so a second unlock() or the destructor does nothing.
  if (m_) std::exchange(m_, nullptr)->unlock();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  detail::WaitTicket ticket;
  {
    std::lock_guard lk(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    // Parked under the same lock as the check, so an unlock() cannot slip in between and miss this
    // waiter.
    ticket = waiters_.park();
  }
  // unlock() hands the mutex over to us directly.
  co_await detail::wait(std::move(ticket));
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lk(m_);
  // When a waiter takes the wake-up, locked_ stays true: a try_lock() that comes before it resumes
  // still fails, and nobody jumps the queue.
  if (!waiters_.notify_one()) locked_ = false;
}

namespace detail {

struct JoinCore::Handle {
  explicit Handle(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted only on the strand
};

JoinCore::JoinCore() = default;
JoinCore::~JoinCore() = default;

void JoinCore::start(Task<void> task) {
  auto handle = std::make_shared<Handle>(asio::make_strand(Runtime::current().io()));
  uint64_t id;
  {
    std::lock_guard lk(m);
    id = next_id_++;
    // Registered before the task starts, so that a cancel_all() from another thread can find it.
    handles_.emplace(id, handle);
  }
  auto self = shared_from_this();
  asio::co_spawn(handle->strand, std::move(task),
                 asio::bind_cancellation_slot(handle->signal.slot(), [self, id, handle](std::exception_ptr e) {
                   // The task's own exceptions were caught by the JoinSet; this is the wrapper's.
                   if (e) report_panic(e);
                   // The signal must outlive the coroutine, which finishes after this
                   // handler returns: release it in a later turn of the strand.
                   asio::post(handle->strand, [self, id, handle] {
                     std::lock_guard lk(self->m);
                     self->handles_.erase(id);
                   });
                 }));
  if (cancelled_.load()) asio::post(handle->strand, [handle] { handle->signal.emit(asio::cancellation_type::terminal); });
}

void JoinCore::cancel_all() {
  // Set before the handles are read: a start() that registers too late for the loop below sees the
  // flag and cancels its own task.
  cancelled_.store(true);
  // Strong references keep each signal alive until its posted emit has run, even if the task ends
  // first.
  std::vector<std::shared_ptr<Handle>> running;
  {
    std::lock_guard lk(m);
    for (auto& [id, weak] : handles_)
      if (auto h = weak.lock()) running.push_back(std::move(h));
  }
  for (auto& h : running) asio::post(h->strand, [h] { h->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace detail

// ---------------------------------------------------------------- Ready

struct Ready::State {
  std::mutex m;
  std::optional<Result<void>> outcome;
  detail::WaitList waiters;
};

Ready::Ready() : s_(std::make_shared<State>()) {}

bool Ready::set(Result<void> outcome) const {
  // Each waiter reads a copy of its own; with none, or once set, nobody is told.
  ignore_error(outcome, "each waiter reads its own copy");
  std::lock_guard lk(s_->m);
  // The first outcome wins: after set(success), a set(failure) returns false and waiters still
  // read success.
  if (s_->outcome) return false;
  s_->outcome = std::move(outcome);
  s_->waiters.notify_all();
  return true;
}

bool Ready::is_set() const {
  std::lock_guard lk(s_->m);
  return s_->outcome.has_value();
}

// The coroutine gets its own share of the state, so this Ready may be destroyed while the task
// waits.
Task<Result<void>> Ready::wait() const { return wait_impl(s_); }

Task<Result<void>> Ready::wait_impl(std::shared_ptr<State> s) {
  while (true) {
    detail::WaitTicket ticket;
    {
      std::lock_guard lk(s->m);
      if (s->outcome) co_return *s->outcome;
      ticket = s->waiters.park();
    }
    co_await detail::wait(std::move(ticket));
  }
}

}  // namespace quenlo::runtime
