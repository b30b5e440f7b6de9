#include "utils/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quenlo::utils {

void give_back_free_memory() {
  static std::atomic<std::int64_t> next{0};
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch() / std::chrono::milliseconds(1);
  std::int64_t due = next.load();
  if (now < due || !next.compare_exchange_strong(due, now + 200)) return;
  ::malloc_trim(0);
}

}  // namespace quenlo::utils
