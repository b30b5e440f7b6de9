/*
 * Checks the backoff arithmetic, then runs the retry loop with a scripted operation and a sleep
 * that only records its delay, so hours of backoff finish at once. Both write to one Attempts
 * object through a pointer; it outlives them because run_retry blocks until the loop is done.
 */
#include "utils/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/test_support.hpp"

namespace quenlo::utils::retry {
namespace {

using std::chrono::seconds;

TEST(Retry, DelaysDoubleAndSaturate) {
  EXPECT_EQ(backoff_delay(seconds(10), 0), seconds(10));
  EXPECT_EQ(backoff_delay(seconds(10), 14), seconds(163840));
  // The power stops at the largest 32-bit value, the product at the largest duration.
  EXPECT_EQ(backoff_delay(Delay(1), 32), Delay(4294967295));
  EXPECT_EQ(backoff_delay(Delay(1), 1000), Delay(4294967295));
  // Ten seconds are 10000 units of Delay. The power is capped before the multiplication, so 2^40
  // becomes 4294967295 and the product still fits.
  EXPECT_EQ(backoff_delay(seconds(10), 40), Delay(10000LL * 4294967295LL));
  EXPECT_EQ(backoff_delay(Delay::max() / 2, 2), Delay::max());
}

struct Attempts {
  int attempts = 0;
  std::vector<Delay> waits;
};

runtime::Task<Result<int>> failing(Attempts* run, int succeed_at) {
  ++run->attempts;
  // The count is raised before this comparison and starts at 1, so a succeed_at of 0 never
  // succeeds.
  if (run->attempts == succeed_at) co_return run->attempts;
  co_return fail("attempt failed");
}

runtime::Task<void> record(Attempts* run, Delay delay) {
  run->waits.push_back(delay);
  co_return;
}

Result<int> run_retry(Attempts& run, int succeed_at) {
  Attempts* r = &run;
  auto operation = [r, succeed_at] { return failing(r, succeed_at); };
  Sleep sleep = [r](Delay d) { return record(r, d); };
  runtime::test::CurrentRuntime current(1);
  return runtime::test::block_on(current.rt(),
                                 retry_with_backoff(std::move(operation), seconds(10), 15, std::move(sleep)));
}

TEST(Retry, SixteenAttemptsWithWaitsOfTenSecondsUpTo163840) {
  Attempts run;
  auto result = run_retry(run, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "attempt failed");
  EXPECT_EQ(run.attempts, 16);
  std::vector<Delay> want;
  // Fifteen retries follow the first attempt, with no wait after the last failure; i = 14 gives 10
  // * 2^14 = 163840.
  for (int i = 0; i < 15; ++i) want.push_back(seconds(10LL << i));
  EXPECT_EQ(run.waits, want);
  EXPECT_EQ(run.waits.back(), seconds(163840));
}

TEST(Retry, StopsAtTheFirstSuccess) {
  Attempts run;
  auto result = run_retry(run, 3);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 3);
  EXPECT_EQ(run.waits, (std::vector<Delay>{seconds(10), seconds(20)}));
}

}  // namespace
}  // namespace quenlo::utils::retry
