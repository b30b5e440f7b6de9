/*
 * Converts between counter positions and trace ids and draws new ids without a lock. A draw takes
 * the larger of the clock and one past the last position, then publishes it by compare-and-swap,
 * so threads do not share a position; seeding raises the same atomic.
 */
#include "features/ext/engine/debug_traces/trace_ids.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "features/ext/engine/debug_traces/debug_trace.hpp"

namespace quenlo::features::ext::engine::debug_traces {
namespace {

constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// 2020-01-01T00:00:00Z in Unix seconds.
constexpr std::int64_t kEpochSeconds = 1'577'836'800;

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return -1;
}

}  // namespace

std::uint64_t clock_position() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch() - seconds(kEpochSeconds);
  const auto steps = duration_cast<microseconds>(since).count() / 10;
  // A clock before the epoch gives 0 instead of wrapping in the unsigned cast.
  return steps <= 0 ? 0 : static_cast<std::uint64_t>(steps) % kTraceIdPositions;
}

std::string format_trace_id(std::uint64_t position) {
  std::string id(kIdPrefix);
  id += '_';
  char digits[kIdDigits];
  // Filled from the right, lowest digit first, with leading zeros: 62 becomes "00000010".
  for (std::size_t i = kIdDigits; i-- > 0;) {
    digits[i] = kDigits[position % 62];
    position /= 62;
  }
  id.append(digits, kIdDigits);
  return id;
}

std::optional<std::uint64_t> parse_trace_id(std::string_view id) {
  if (id.size() != kIdPrefix.size() + 1 + kIdDigits || !id.starts_with(kIdPrefix) || id[kIdPrefix.size()] != '_')
    return std::nullopt;
  std::uint64_t position = 0;
  for (char c : id.substr(kIdPrefix.size() + 1)) {
    const int v = digit_value(c);
    if (v < 0) return std::nullopt;
    position = position * 62 + static_cast<std::uint64_t>(v);
  }
  return position;
}

TraceIdCounter::TraceIdCounter(Clock clock) : clock_(std::move(clock)) {}

std::string TraceIdCounter::next() {
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  while (true) {
    const std::uint64_t now = clock_();
    // With last at 100, a clock of 100 gives 101 and a clock of 250 gives 250.
    next = last + 1 < kTraceIdPositions ? std::max(last + 1, now) : now % kTraceIdPositions;
    // A failed exchange puts the current value into last, so the next turn computes from it.
    if (last_.compare_exchange_weak(last, next, std::memory_order_relaxed)) break;
  }
  return format_trace_id(next);
}

void TraceIdCounter::seed(std::string_view stored_id) {
  const std::optional<std::uint64_t> position = parse_trace_id(stored_id);
  if (!position) return;
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  // Stops once the counter is at or past the stored position, so seeding an older id changes
  // nothing.
  while (last < *position && !last_.compare_exchange_weak(last, *position, std::memory_order_relaxed)) {
  }
}

TraceIdCounter& trace_ids() {
  static TraceIdCounter counter;
  return counter;
}

}  // namespace quenlo::features::ext::engine::debug_traces
