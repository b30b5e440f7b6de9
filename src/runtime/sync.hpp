#pragma once
// Synchronisation for tasks: AsyncMutex, watch, JoinSet, OnceCell, Ready.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "error/error.hpp"
#include "runtime/panic.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"

namespace quenlo::runtime {

// A mutex that may be held across co_await. Waiters get it in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The mutex must outlive the returned task and the guard.
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex m_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

// ---------------------------------------------------------------- watch

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  uint64_t version = 0;
  bool closed = false;  // the sender is gone
  WaitList waiters;

  // Call with m held.
  void changed() {
    ++version;
    waiters.notify_all();
  }
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// The single writer of a watched value; move-only.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores the value and wakes the receivers (the value is kept even when no
  // receiver is left).
  void send(T value) {
    std::lock_guard lk(s_->m);
    s_->value = std::move(value);
    s_->changed();
  }
  // modify(T&) returns whether it changed the value; receivers are woken only then.
  template <class F>
  bool send_if_modified(F modify) {
    std::lock_guard lk(s_->m);
    if (!modify(s_->value)) return false;
    s_->changed();
    return true;
  }
  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    s_->closed = true;
    s_->waiters.notify_all();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

// Copyable; each copy tracks which value it has seen.
template <class T>
class WatchReceiver {
 public:
  T borrow() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }
  // The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lk(s_->m);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(s_->m);
    return seen_ != s_->version;
  }
  // Waits for a value not seen yet and marks it seen: true; false once the
  // sender is gone and nothing new is left. The receiver must outlive the task.
  Task<bool> changed() {
    while (true) {
      detail::WaitTicket ticket;
      {
        std::lock_guard lk(s_->m);
        if (seen_ != s_->version) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->closed) co_return false;
        ticket = s_->waiters.park();
      }
      co_await detail::wait(std::move(ticket));
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> s_;
  uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lk(s_->m);
  return WatchReceiver<T>(s_, s_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// ---------------------------------------------------------------- JoinSet

namespace detail {
// The untyped part of a JoinSet: starting tasks so that they can be cancelled.
class JoinCore : public std::enable_shared_from_this<JoinCore> {
 public:
  JoinCore();
  ~JoinCore();
  // Spawns on the current runtime, on a strand of its own, so that a
  // cancellation can be delivered between its steps.
  void start(Task<void> task);
  // Asks every running task to stop at its next suspension.
  void cancel_all();
  bool cancelled() const { return cancelled_.load(); }

  std::mutex m;
  WaitList waiters;  // join_next
  size_t running = 0;

 private:
  struct Handle;
  // Weak: a task's own completion keeps its handle, so that a set or scope
  // that outlives the runtime holds no strand of a context that is gone.
  std::unordered_map<uint64_t, std::weak_ptr<Handle>> handles_;  // guarded by m
  uint64_t next_id_ = 0;
  std::atomic<bool> cancelled_{false};
};
}  // namespace detail

// Tasks whose results are collected in completion order. Destroying the set
// cancels the tasks still running (at their next suspension point).
template <class T>
class JoinSet {
 public:
  JoinSet() : s_(std::make_shared<State>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& o) noexcept {
    if (this != &o) {
      if (s_) s_->cancel_all();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~JoinSet() {
    if (s_) s_->cancel_all();
  }

  // A task that throws is reported to the panic hook and yields "background task failed".
  void spawn(Task<T> task) {
    {
      std::lock_guard lk(s_->m);
      ++s_->running;
    }
    s_->start(run(std::move(task), s_));
  }

  // The next result in completion order; nullopt when no task is left.
  Task<std::optional<Result<T>>> join_next() { return join_next_impl(s_); }

  // Tasks not joined yet (running or finished).
  size_t size() const {
    std::lock_guard lk(s_->m);
    return s_->running + s_->done.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct State : detail::JoinCore {
    std::deque<Result<T>> done;
  };

  static Task<void> run(Task<T> task, std::shared_ptr<State> s) {
    std::optional<Result<T>> out;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out.emplace();
      } else {
        T value = co_await std::move(task);
        out.emplace(std::move(value));
      }
    } catch (...) {
      Error failed = Error::msg("background task failed");
      // Cancelled: the set is gone, and nobody joins its tasks any more.
      if (s->cancelled()) ignore_error(failed, "nobody joins a cancelled set");
      else report_panic(std::current_exception());
      out.emplace(std::unexpected(std::move(failed)));
    }
    std::lock_guard lk(s->m);
    s->done.push_back(std::move(*out));
    --s->running;
    s->waiters.notify_one();
  }

  static Task<std::optional<Result<T>>> join_next_impl(std::shared_ptr<State> s) {
    while (true) {
      detail::WaitTicket ticket;
      {
        std::lock_guard lk(s->m);
        if (!s->done.empty()) {
          std::optional<Result<T>> r(std::move(s->done.front()));
          s->done.pop_front();
          co_return r;
        }
        if (s->running == 0) co_return std::nullopt;
        ticket = s->waiters.park();
      }
      co_await detail::wait(std::move(ticket));
    }
  }

  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------- OnceCell

// A value set once by the first successful initialiser. One initialiser runs at
// a time; when it fails the cell stays empty and the next waiter runs its own.
template <class T>
class OnceCell {
 public:
  OnceCell() : s_(std::make_shared<State>()) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  std::shared_ptr<T> get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // init() returns Task<Result<T>>. Its error goes to the caller that ran it.
  template <class F>
  Task<Result<std::shared_ptr<T>>> get_or_try_init(F init) {
    return get_or_try_init_impl(s_, std::move(init));
  }

 private:
  struct State {
    std::mutex m;
    std::shared_ptr<T> value;
    bool initialising = false;
    detail::WaitList waiters;
  };

  // Clears the "initialising" mark however the initialiser ends (failure,
  // exception, cancellation) and wakes the waiters.
  class InitMark {
   public:
    explicit InitMark(std::shared_ptr<State> s) : s_(std::move(s)) {}
    InitMark(const InitMark&) = delete;
    InitMark& operator=(const InitMark&) = delete;
    ~InitMark() { finish(nullptr); }
    void finish(std::shared_ptr<T> value) {
      if (!s_) return;
      std::lock_guard lk(s_->m);
      s_->value = std::move(value);
      s_->initialising = false;
      s_->waiters.notify_all();
      s_ = nullptr;
    }

   private:
    std::shared_ptr<State> s_;
  };

  template <class F>
  static Task<Result<std::shared_ptr<T>>> get_or_try_init_impl(std::shared_ptr<State> s, F init) {
    while (true) {
      detail::WaitTicket ticket;
      {
        std::lock_guard lk(s->m);
        if (s->value) co_return s->value;
        if (!s->initialising) s->initialising = true;
        else ticket = s->waiters.park();
      }
      if (ticket) {
        co_await detail::wait(std::move(ticket));
        continue;
      }
      InitMark mark(s);
      CO_TRY(T made, co_await init());
      auto value = std::make_shared<T>(std::move(made));
      mark.finish(value);
      co_return value;
    }
  }

  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------- Ready

// The outcome of something other tasks must not race, such as opening a
// database: set once, awaited by any number of tasks. Until it is set, wait()
// suspends; the first set() wakes every waiter with its result and later
// calls change nothing. Copies share one outcome.
class Ready {
 public:
  Ready();

  // False when the outcome had been set already.
  bool set(Result<void> outcome) const;
  bool is_set() const;
  // The outcome, once set.
  Task<Result<void>> wait() const;

 private:
  struct State;
  static Task<Result<void>> wait_impl(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace quenlo::runtime
