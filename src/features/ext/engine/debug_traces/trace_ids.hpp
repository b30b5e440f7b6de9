#pragma once
// Trace ids in creation order: "debug_trace_" and 8 base-62 digits, drawn
// from a counter that starts at the clock and never goes back. The digits run
// 0-9, A-Z, a-z, so byte order is number order: an index on the ids grows at
// its end instead of at random places, and ids of one millisecond sort in
// the order they were made.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::features::ext::engine::debug_traces {

// How many positions 8 base-62 digits hold (62^8).
inline constexpr std::uint64_t kTraceIdPositions = 218'340'105'584'896ull;

// The clock's position: 10 µs steps since 2020-01-01 UTC, which the 8 digits
// hold until 2089. 0 before 2020.
std::uint64_t clock_position();

// "debug_trace_" and `position` in 8 digits; `position` < kTraceIdPositions.
std::string format_trace_id(std::uint64_t position);
// The position of an id of that form; none for any other text.
std::optional<std::uint64_t> parse_trace_id(std::string_view id);

// Safe from any thread.
class TraceIdCounter {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit TraceIdCounter(Clock clock = clock_position);

  // One past the last id drawn or seeded, or the clock when it is ahead.
  // Past the last position it starts again from the clock (not before 62^8
  // ids, or 2089).
  std::string next();
  // Never below `stored_id` from now on: a restart goes on after the ids
  // its database holds. Texts of another form are ignored.
  void seed(std::string_view stored_id);

 private:
  Clock clock_;
  std::atomic<std::uint64_t> last_{0};
};

// The process's counter, which new_trace_id draws from.
TraceIdCounter& trace_ids();

}  // namespace quenlo::features::ext::engine::debug_traces
