#pragma once
// Rate limits by the generic cell rate algorithm: each limit keeps one
// theoretical arrival time on a monotonic clock counted from the limiter's
// creation; a check at t passes when t >= TAT - T*(B-1) and then moves TAT to
// max(TAT, t) + T. A refused check changes nothing.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenlo::utils::ratelimit {

// Monotonic time; tests give their own.
using Clock = std::function<std::chrono::nanoseconds()>;
Clock steady_clock();

struct Quota {
  std::chrono::nanoseconds interval;
  std::uint32_t burst = 1;

  static Quota per_second(std::uint32_t n) { return {std::chrono::nanoseconds(std::chrono::seconds(1)) / n, n}; }
  static Quota per_minute(std::uint32_t n) { return {std::chrono::nanoseconds(std::chrono::minutes(1)) / n, n}; }
  static Quota per_hour(std::uint32_t n) { return {std::chrono::nanoseconds(std::chrono::hours(1)) / n, n}; }
  static Quota one_per(std::chrono::nanoseconds period) { return {period, 1}; }
};

// One limit's state: a lock-free compare-and-swap on one 64-bit word.
class Cell {
 public:
  bool check(std::int64_t now_ns, const Quota& quota);
  std::int64_t tat() const { return tat_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> tat_{0};
};

// Three limits tested in order: per second, per minute, per hour.
class Gate {
 public:
  enum class Refusal : std::uint8_t { PerSecond, PerMinute, PerHour };
  Gate(Quota per_sec, Quota per_min, Quota per_hour, Clock clock = steady_clock());
  // Nothing when allowed. A limit that passed before a later one refused
  // keeps its consumed cell.
  std::optional<Refusal> check();

 private:
  Clock clock_;
  std::chrono::nanoseconds created_;
  std::array<Quota, 3> quotas_;
  std::array<Cell, 3> cells_;
};

// One limit per key, in a map split into shards with a reader-writer lock
// each. Every 1024 checks one caller drops the keys whose limit has run out.
class KeyedRateLimiter {
 public:
  static constexpr std::uint64_t kHousekeepingInterval = 1024;
  explicit KeyedRateLimiter(Quota quota, Clock clock = steady_clock(), std::size_t shards = 16);
  bool check(std::string_view key);
  std::size_t size() const;

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<Cell>> cells;
  };
  std::int64_t now() const;
  void housekeeping();
  Shard& shard_of(std::string_view key);

  Quota quota_;
  Clock clock_;
  std::chrono::nanoseconds created_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::uint64_t> checks_{0};
};

}  // namespace quenlo::utils::ratelimit
