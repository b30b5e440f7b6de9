#pragma once
// The main thread's loop, run on a thread of its own while this lives, for
// code that hands work to the main thread in an app without an event loop.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/main_thread.hpp"

namespace quenlo::test_support {

class MainThread {
 public:
  MainThread() {
    thread_ = std::thread([this] {
      runtime::MainLoop loop;
      {
        std::lock_guard lock(mutex_);
        loop_ = &loop;
      }
      ready_.notify_all();
      loop.run();
    });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return loop_ != nullptr; });
  }
  ~MainThread() {
    loop_->quit(0);
    thread_.join();
  }
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  runtime::MainLoop* loop_ = nullptr;
};

}  // namespace quenlo::test_support
