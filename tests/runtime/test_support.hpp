#pragma once
// Helpers for the runtime tests: running a task to its end from the test
// thread, and recording panics.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::runtime::test {

// Waits that only guard against a hang; no test depends on how long they take.
inline constexpr std::chrono::seconds kHangGuard{120};

// A runtime installed as the current one for the test's lifetime.
class CurrentRuntime {
 public:
  explicit CurrentRuntime(unsigned workers, size_t max_blocking = 512) : rt_(workers, max_blocking) {
    Runtime::set_current(&rt_);
  }
  Runtime& rt() { return rt_; }

 private:
  Runtime rt_;
};

template <class T>
T block_on(Runtime& rt, Task<T> task) {
  return boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future).get();
}

// Lets other tasks run before this one continues.
inline Task<void> yield() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Records what reaches the panic hook; restores the default hook at the end.
class PanicRecorder {
 public:
  PanicRecorder() {
    set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lk(m_);
      panics_.push_back(info);
      cv_.notify_all();
    });
  }
  ~PanicRecorder() { set_panic_hook(nullptr); }

  // The first n panics, once there are n (empty after the hang guard).
  std::vector<PanicInfo> wait_for(size_t n) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, kHangGuard, [&] { return panics_.size() >= n; })) return {};
    return {panics_.begin(), panics_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  size_t count() {
    std::lock_guard lk(m_);
    return panics_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PanicInfo> panics_;
};

// A counter that test threads can wait on.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard lk(m_);
    value_ += n;
    cv_.notify_all();
  }
  bool wait_until_at_least(int n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kHangGuard, [&] { return value_ >= n; });
  }
  int value() {
    std::lock_guard lk(m_);
    return value_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Counts its own destruction: the task that holds it has ended.
struct Probe {
  Counter* ended;
  explicit Probe(Counter* c) : ended(c) {}
  Probe(const Probe&) = delete;
  ~Probe() { ended->add(); }
};

// Holds a blocking job until the test opens it; the job says when it started.
struct JobGate {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool open = false;
};

}  // namespace quenlo::runtime::test
