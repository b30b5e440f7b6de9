/*
 * Collects named moments of the start in one process-wide map that can be taken out once. The
 * store has to be created before anything is recorded; recording and taking then share it under
 * its mutex, and both do nothing when there is no map.
 */
#include "features/analytics/checkpoints.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace quenlo::features::analytics {
namespace {

unsigned __int128 unix_time_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<unsigned __int128>(ms);
}

struct Store {
  std::mutex mutex;
  std::optional<CheckpointMap> map;  // empty once taken
};

std::once_flag g_store_once;
std::atomic<Store*> g_store{nullptr};  // set once, lives for the process

}  // namespace

unsigned __int128 process_start_time_millis() {
  // The clock is read on the first call and the value is kept, so a late first call gives a late
  // start time.
  static const unsigned __int128 start = unix_time_millis();
  return start;
}

void create_startup_checkpoints() {
  std::call_once(g_store_once, [] {
    auto* store = new Store;
    store->map.emplace();
    store->map->emplace("entrypoint", static_cast<CheckpointMillis>(process_start_time_millis()));
    // Published only after the map is filled: release here and acquire in the readers let them see
    // a complete store.
    g_store.store(store, std::memory_order_release);
  });
}

void record_startup_checkpoint(std::string_view name) {
  Store* store = g_store.load(std::memory_order_acquire);
  if (!store) return;
  std::lock_guard lock(store->mutex);
  if (!store->map) return;
  CheckpointMillis base = 0;
  if (auto it = store->map->find("entrypoint"); it != store->map->end()) base = it->second;
  const auto now = static_cast<CheckpointMillis>(unix_time_millis());
  // With "entrypoint" at 1000 and the clock at 1250, this stores 250. A repeated name overwrites
  // its earlier value.
  store->map->insert_or_assign(std::string(name), now - base);
}

std::optional<CheckpointMap> take_startup_checkpoints() {
  Store* store = g_store.load(std::memory_order_acquire);
  if (!store) return std::nullopt;
  std::lock_guard lock(store->mutex);
  std::optional<CheckpointMap> taken;
  // The swap leaves the store without a map, which is what turns later calls away.
  taken.swap(store->map);
  return taken;
}

}  // namespace quenlo::features::analytics
