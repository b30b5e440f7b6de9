#pragma once
// What an instance has allocated, read on its own strand.
#include <cstdint>

#include "corvane/js/runtime.hpp"

namespace quenlo::corvane::js::runtime {

struct MemoryUsage {
  // Bytes allocated now, and the allocation limit in force.
  std::int64_t malloc_size = 0;
  std::int64_t malloc_limit = 0;
};

// Fails with "js-runtime-closed" once the instance is closing.
Task<Result<MemoryUsage>> memory_usage(Engine& engine);

}  // namespace quenlo::corvane::js::runtime
