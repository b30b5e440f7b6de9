/*
 * Checks rate limiters and the gzip header against exact values. Each limiter takes its clock from
 * the fake one, and the test moves time between checks, so refusals fall at computable points and
 * no real time passes. A gate's check returns the limit that refused, or an empty value on a pass.
 */
#include "utils/ratelimit.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "utils/gzip.hpp"

namespace quenlo::utils::ratelimit {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told.
struct FakeClock {
  // Shared, so the function from clock(), which holds a copy of the pointer, sees every later
  // advance().
  std::shared_ptr<std::chrono::nanoseconds> now = std::make_shared<std::chrono::nanoseconds>(5s);
  Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

struct GateCase {
  const char* name;
  std::uint32_t per_sec;
  std::chrono::milliseconds step;
  int refused_at;  // 1-based index of the first refused check
  Gate::Refusal refusal;
};

class GateSequence : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateSequence, FirstRefusal) {
  const auto& c = GetParam();
  FakeClock fake;
  Gate gate(Quota::per_second(c.per_sec), Quota::per_minute(60), Quota::per_hour(180), fake.clock());
  for (int i = 1; i <= c.refused_at; ++i) {
    auto refused = gate.check();
    if (i < c.refused_at) {
      ASSERT_FALSE(refused) << "check " << i;
    } else {
      ASSERT_TRUE(refused) << "check " << i;
      EXPECT_EQ(*refused, c.refusal);
    }
    fake.advance(c.step);
  }
}

// At 100 ms steps the per-minute quota regains one cell a second: check 67 comes at 6.6 s, when 60
// + 6 cells are spent. At one-second steps the hourly quota, regaining a cell every 20 s, runs out
// first: check 190 comes at 189 s, after 180 + 9 cells.
INSTANTIATE_TEST_SUITE_P(
    Streams, GateSequence,
    ::testing::Values(GateCase{"ordinary_same_instant", 10, 0ms, 11, Gate::Refusal::PerSecond},
                      GateCase{"priority_same_instant", 20, 0ms, 21, Gate::Refusal::PerSecond},
                      GateCase{"ten_per_second", 10, 100ms, 67, Gate::Refusal::PerMinute},
                      GateCase{"one_per_second", 10, 1000ms, 190, Gate::Refusal::PerHour}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gate, RefusedCheckLeavesTheStateAndEarlierLimitsKeepTheirCell) {
  FakeClock fake;
  Gate gate(Quota::per_second(2), Quota::per_minute(2), Quota::per_hour(100), fake.clock());
  EXPECT_FALSE(gate.check());
  EXPECT_FALSE(gate.check());
  // One second restores both per-second cells, but a per-minute cell takes 30 s.
  fake.advance(1s);
  // The per-second cell passes, the per-minute refuses.
  EXPECT_EQ(gate.check(), Gate::Refusal::PerMinute);
  EXPECT_EQ(gate.check(), Gate::Refusal::PerMinute);
  EXPECT_EQ(gate.check(), Gate::Refusal::PerSecond) << "the two passing checks used the per-second burst";
}

TEST(KeyedRateLimiter, OnePerWindowPerKey) {
  FakeClock fake;
  KeyedRateLimiter keyed(Quota::one_per(60s), fake.clock());
  EXPECT_TRUE(keyed.check("a"));
  EXPECT_TRUE(keyed.check("b"));
  fake.advance(59s);
  EXPECT_FALSE(keyed.check("a"));
  // Exactly 60 s after the pass the key is free: the boundary counts, and the refusal at 59 s did
  // not prolong the wait.
  fake.advance(1s);
  EXPECT_TRUE(keyed.check("a"));
}

TEST(KeyedRateLimiter, HousekeepingDropsRunOutKeys) {
  FakeClock fake;
  KeyedRateLimiter keyed(Quota::one_per(1s), fake.clock());
  for (int i = 0; i < 1000; ++i) keyed.check("k" + std::to_string(i));
  EXPECT_EQ(keyed.size(), 1000u);
  fake.advance(10s);
  for (int i = 0; i < 30; ++i) keyed.check("fresh" + std::to_string(i));
  // The 1024th check ran the housekeeping: the old keys are gone.
  EXPECT_LT(keyed.size(), 100u);
}

TEST(Gzip, HeaderIsFixed) {
  auto gz = gzip::encode("{\"a\":1}");
  ASSERT_TRUE(gz);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  EXPECT_EQ(gz->substr(0, 10), header);
}

}  // namespace
}  // namespace quenlo::utils::ratelimit
