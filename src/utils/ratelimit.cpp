/*
 * Decides whether a call may pass by comparing the time since the limiter's creation with an
 * arrival time stored per limit. Gate asks three cells in order; KeyedRateLimiter finds or creates
 * a key's cell in one shard and now and then sweeps out spent ones. The shard locks guard the
 * maps, while a cell updates itself by compare-and-swap.
 */
#include "utils/ratelimit.hpp"

#include <mutex>

namespace quenlo::utils::ratelimit {

Clock steady_clock() {
  return [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); };
}

bool Cell::check(std::int64_t now_ns, const Quota& quota) {
  const std::int64_t t = quota.interval.count();
  // With an interval of 200 ms and a burst of 5, tau is 800 ms: five checks at time 0 pass and
  // move tat to 1000 ms, and a sixth is refused until 200 ms.
  const std::int64_t tau = t * (static_cast<std::int64_t>(quota.burst) - 1);
  std::int64_t tat = tat_.load(std::memory_order_relaxed);
  while (true) {
    // An unset state (0) counts as now.
    if (now_ns < tat - tau) return false;
    const std::int64_t next = std::max(tat, now_ns) + t;
    // A failed exchange loads the current value into tat, so the test above runs again on it.
    if (tat_.compare_exchange_weak(tat, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
  }
}

// created_ reads clock_, which works because clock_ is declared before it.
Gate::Gate(Quota per_sec, Quota per_min, Quota per_hour, Clock clock)
    : clock_(std::move(clock)), created_(clock_()), quotas_{per_sec, per_min, per_hour} {}

std::optional<Gate::Refusal> Gate::check() {
  const std::int64_t now = (clock_() - created_).count();
  for (std::size_t i = 0; i < quotas_.size(); ++i)
    if (!cells_[i].check(now, quotas_[i])) return static_cast<Refusal>(i);
  return std::nullopt;
}

KeyedRateLimiter::KeyedRateLimiter(Quota quota, Clock clock, std::size_t shards)
    : quota_(quota), clock_(std::move(clock)), created_(clock_()) {
  shards_.reserve(shards == 0 ? 1 : shards);
  for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i) shards_.push_back(std::make_unique<Shard>());
}

std::int64_t KeyedRateLimiter::now() const { return (clock_() - created_).count(); }

KeyedRateLimiter::Shard& KeyedRateLimiter::shard_of(std::string_view key) {
  return *shards_[std::hash<std::string_view>{}(key) % shards_.size()];
}

bool KeyedRateLimiter::check(std::string_view key) {
  const std::uint64_t count = checks_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count >= kHousekeepingInterval) {
    // If another check was counted meanwhile, the exchange fails and the count stays high, so a
    // later check tries again.
    std::uint64_t expected = count;
    // The one whose reset lands runs the housekeeping.
    if (checks_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) housekeeping();
  }
  Shard& shard = shard_of(key);
  const std::int64_t t = now();
  {
    std::shared_lock lock(shard.mutex);
    if (auto it = shard.cells.find(std::string(key)); it != shard.cells.end()) return it->second->check(t, quota_);
  }
  std::unique_lock lock(shard.mutex);
  // Another thread may have added the key between the two locks; its cell is then used.
  auto& cell = shard.cells[std::string(key)];
  if (!cell) cell = std::make_unique<Cell>();
  return cell->check(t, quota_);
}

void KeyedRateLimiter::housekeeping() {
  // A cell whose tat is this far past behaves like a fresh one, so dropping it forgets no limit.
  const std::int64_t horizon = std::max<std::int64_t>(now() - quota_.interval.count(), 0);
  for (auto& shard : shards_) {
    std::unique_lock lock(shard->mutex);
    std::erase_if(shard->cells, [horizon](const auto& entry) { return entry.second->tat() <= horizon; });
    shard->cells.rehash(0);
  }
}

std::size_t KeyedRateLimiter::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard->mutex);
    n += shard->cells.size();
  }
  return n;
}

}  // namespace quenlo::utils::ratelimit
