#include "utils/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace quenlo::utils {
namespace {

// True once more than `count` hand-backs were done; false after ten seconds.
bool given_back_more_than(std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (free_memory_given_back() <= count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(GiveBackFreeMemory, ACallRightAfterAHandBackIsServedToo) {
  const std::uint64_t before = free_memory_given_back();
  give_back_free_memory();
  ASSERT_TRUE(given_back_more_than(before));
  // Within the fifth of a second after the first: the burst's last call.
  const std::uint64_t first = free_memory_given_back();
  give_back_free_memory();
  EXPECT_TRUE(given_back_more_than(first));
}

TEST(GiveBackFreeMemory, ABurstOfCallsFromManyThreadsIsServedTogether) {
  const std::uint64_t before = free_memory_given_back();
  std::thread callers[4];
  for (auto& caller : callers)
    caller = std::thread([] {
      for (int i = 0; i < 100; ++i) give_back_free_memory();
    });
  for (auto& caller : callers) caller.join();
  // Each hand-back serves every call made before it started.
  EXPECT_LT(free_memory_given_back() - before, 100u);
}

}  // namespace
}  // namespace quenlo::utils
