/*
 * Reads the engine's allocation counters inside a scoped operation, so the runtime is touched only
 * on its strand and a closing instance fails before the read.
 */
#include "corvane/js/memory.hpp"

#include <quickjs.h>

#include "corvane/js/scope.hpp"

namespace quenlo::corvane::js::runtime {
namespace {

Task<Result<MemoryUsage>> read_usage(JSRuntime* rt) {
  JSMemoryUsage usage{};
  JS_ComputeMemoryUsage(rt, &usage);
  co_return MemoryUsage{usage.malloc_size, usage.malloc_limit};
}

}  // namespace

Task<Result<MemoryUsage>> memory_usage(Engine& engine) {
  std::move_only_function<Task<Result<MemoryUsage>>(Scope&)> op = [](Scope& scope) { return read_usage(scope.rt()); };
  co_return co_await engine.run<MemoryUsage>(std::move(op));
}

}  // namespace quenlo::corvane::js::runtime
