#pragma once
// Work for GLib's main loop from any thread: always queued behind what is
// already queued (never run inline), one item per pass of the loop so that
// drawing and input go on between them. Once ended, what is queued is dropped
// and nothing more is taken.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quenlo::shell::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  static std::shared_ptr<MainQueue> create();
  // False once ended.
  bool post(std::function<void()> f);
  // On the main thread, after the loop.
  void end();

  // For the idle source: runs the next item; false when none was left.
  bool run_one();

 private:
  MainQueue() = default;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  unsigned source_ = 0;
};

}  // namespace quenlo::shell::gtk
