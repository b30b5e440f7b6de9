// Work queued for GLib's loop from other threads: in order, never inline,
// and dropped, with what it holds, once the queue has ended.
#include "shell/gtk/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quenlo::shell::gtk {
namespace {

// Runs the default context until `done` holds (each item needs a pass).
template <class F>
void iterate_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(MainQueue, RunsWhatThreadsPostInTheirOrderOnTheLoopAndNeverInline) {
  auto queue = MainQueue::create();
  std::vector<int> ran;  // touched by the loop's thread only
  bool inline_run = false;
  ASSERT_TRUE(queue->post([&] {
    // Posted from inside an item: queued behind, not run now.
    ASSERT_TRUE(queue->post([&] { ran.push_back(-1); }));
    inline_run = !ran.empty() && ran.back() == -1;
  }));
  constexpr int kThreads = 4;
  constexpr int kEach = 200;  // as the items below count
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(queue->post([&ran, t, i] { ran.push_back(t * 200 + i); }));
    });
  for (auto& t : threads) t.join();
  iterate_until([&] { return ran.size() == kThreads * kEach + 1; });
  EXPECT_FALSE(inline_run);
  // Each thread's items in the order it posted them.
  std::vector<int> next(kThreads, 0);
  for (int v : ran) {
    if (v < 0) continue;
    EXPECT_EQ(v % kEach, next[v / kEach]++) << v;
  }
  queue->end();
}

TEST(MainQueue, EndedItDropsWhatWaitsAndTakesNothingMore) {
  auto queue = MainQueue::create();
  auto held = std::make_shared<int>(1);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(queue->post([held, &ran] { ran = true; }));
  queue->end();
  // What the dropped item held is released at once.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(queue->post([&ran] { ran = true; }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quenlo::shell::gtk
