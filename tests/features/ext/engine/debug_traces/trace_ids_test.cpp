#include "features/ext/engine/debug_traces/trace_ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quenlo::features::ext::engine::debug_traces {
namespace {

bool has_the_form(const std::string& id) {
  if (id.size() != 20 || !id.starts_with("debug_trace_")) return false;
  return std::all_of(id.begin() + 12, id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

TEST(TraceIds, AMillionIdsFromFourThreadsAreUniqueAndInCreationOrder) {
  TraceIdCounter counter;
  constexpr std::size_t kPerThread = 250'000;
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& ids : drawn)
    threads.emplace_back([&counter, &ids] {
      ids.reserve(kPerThread);
      for (std::size_t i = 0; i < kPerThread; ++i) ids.push_back(counter.next());
    });
  for (auto& t : threads) t.join();

  std::vector<std::string> all;
  for (const auto& ids : drawn) {
    // Each thread sees its ids grow, in byte order as the index sorts them.
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << i;
    all.insert(all.end(), ids.begin(), ids.end());
  }
  for (const auto& id : all) ASSERT_TRUE(has_the_form(id)) << id;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 1'000'000u);
}

TEST(TraceIds, PositionsAndTextsCorrespondInOrder) {
  EXPECT_EQ(format_trace_id(0), "debug_trace_00000000");
  EXPECT_EQ(format_trace_id(61), "debug_trace_0000000z");
  EXPECT_EQ(format_trace_id(62), "debug_trace_00000010");
  EXPECT_EQ(format_trace_id(kTraceIdPositions - 1), "debug_trace_zzzzzzzz");
  const std::uint64_t positions[] = {0, 9, 10, 35, 36, 61, 62, 123456789, kTraceIdPositions - 1};
  for (std::uint64_t p : positions) {
    EXPECT_EQ(parse_trace_id(format_trace_id(p)), p);
    if (p + 1 < kTraceIdPositions) {
      EXPECT_LT(format_trace_id(p), format_trace_id(p + 1)) << p;
    }
  }
  for (const char* other : {"", "debug_trace_", "debug_trace_0000000", "debug_trace_000000000", "debug_trace-00000000",
                            "debug_trace_0000000!", "other_trace_00000000"})
    EXPECT_EQ(parse_trace_id(other), std::nullopt) << other;
}

TEST(TraceIds, TheCounterNeverGoesBack) {
  std::atomic<std::uint64_t> now{1000};
  TraceIdCounter counter([&] { return now.load(); });
  EXPECT_EQ(counter.next(), format_trace_id(1000));
  EXPECT_EQ(counter.next(), format_trace_id(1001));  // the clock has not moved: one past the last
  now = 5000;
  EXPECT_EQ(counter.next(), format_trace_id(5000));  // the clock ahead
  now = 10;
  EXPECT_EQ(counter.next(), format_trace_id(5001));  // the clock went back

  // A restart: a fresh counter with the clock behind what the database holds.
  TraceIdCounter restarted([&] { return now.load(); });
  restarted.seed(format_trace_id(5001));
  restarted.seed(format_trace_id(7));              // lower: changes nothing
  restarted.seed("debug_trace_not-ours");          // another form: ignored
  EXPECT_EQ(restarted.next(), format_trace_id(5002));

  // Past the last position it starts again from the clock.
  TraceIdCounter full([&] { return now.load(); });
  full.seed(format_trace_id(kTraceIdPositions - 1));
  EXPECT_EQ(full.next(), format_trace_id(10));
}

TEST(TraceIds, TheClockPositionIsTodaysTime) {
  // 10 µs steps since 2020: well past 2025 and below the last position.
  const std::uint64_t p = clock_position();
  EXPECT_GT(p, 5ull * 365 * 24 * 3600 * 100'000);
  EXPECT_LT(p, kTraceIdPositions);
}

}  // namespace
}  // namespace quenlo::features::ext::engine::debug_traces
