#include "shell/gtk/main_queue.hpp"

#include <glib.h>

#include "runtime/panic.hpp"

namespace quenlo::shell::gtk {
namespace {

gboolean run_next(gpointer data) {
  return static_cast<std::shared_ptr<MainQueue>*>(data)->get()->run_one() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); }

}  // namespace

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

bool MainQueue::post(std::function<void()> f) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  queue_.push_back(std::move(f));
  // One idle source drains the queue in order; a new one only when none is
  // attached. Attaching is safe from any thread.
  if (source_ == 0)
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, run_next, new std::shared_ptr<MainQueue>(shared_from_this()), release);
  return true;
}

bool MainQueue::run_one() {
  std::function<void()> f;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || ended_) {
      source_ = 0;
      return false;
    }
    f = std::move(queue_.front());
    queue_.pop_front();
  }
  try {
    f();
  } catch (...) {
    runtime::report_panic(std::current_exception());
  }
  return true;
}

void MainQueue::end() {
  std::deque<std::function<void()>> dropped;
  unsigned source = 0;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
    source = source_;
    source_ = 0;
  }
  if (source != 0) g_source_remove(source);
  // Their destructors may wake waiters on other threads: outside the lock.
  dropped.clear();
}

}  // namespace quenlo::shell::gtk
