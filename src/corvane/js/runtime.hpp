#pragma once
// One JavaScript engine instance: a QuickJS-ng runtime with exactly one
// context, driven only through scoped operations.
//
// JavaScript never runs on the application's workers: it runs on threads of
// our own with a large, known stack, and every instance has a strand there.
// A scoped operation runs on its instance's strand, so the strand is the
// instance's runtime lock. It is held for one step of the operation at a time,
// never across a wait: an operation that awaits a promise gives the strand up
// until the promise settles, and other operations on the same instance (a
// method call and a REPL command) interleave at those points.
//
//   auto engine = co_await js::Engine::create();                       // Result<shared_ptr<Engine>>
//   std::move_only_function<Task<Result<int>>(js::Scope&)> op = [](js::Scope& s) { return my_op(s); };
//   auto n = co_await (*engine)->run<int>(std::move(op));
//
// An operation is a coroutine on the Scope (see corvane/js/scope.hpp); write it
// as a free function with by-value parameters and pass a named lambda that
// calls it (the GCC 12 rules in runtime/task.hpp).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::corvane::js {

template <class T = void>
using Task = ::quenlo::runtime::Task<T>;

namespace runtime {

// The runtime limits of an instance, in bytes; also the stored user setting.
struct RuntimeConfig {
  std::uint64_t memory_limit = 0;
  std::uint64_t max_stack_size = 0;
  std::uint64_t gc_threshold = 0;
  bool operator==(const RuntimeConfig&) const = default;

  // The smallest limits a user may set, checked in this order. Stored values
  // and configuration defaults are used as they are.
  Result<void> validate() const {
    if (memory_limit < 384000) return fail("store-set-js-settings-memory-limit-too-small");
    if (max_stack_size < 256000) return fail("store-set-js-settings-max-stack-size-too-small");
    if (gc_threshold < 512000) return fail("store-set-js-settings-gc-threshold-too-small");
    return {};
  }
};
// Messages name the limits' type "usize", the machine word they stand for.
template <class = void>
auto describe(codec::of<RuntimeConfig>) {
  return codec::record("RuntimeConfig", codec::field("memory_limit", &RuntimeConfig::memory_limit).named("usize"),
                       codec::field("max_stack_size", &RuntimeConfig::max_stack_size).named("usize"),
                       codec::field("gc_threshold", &RuntimeConfig::gc_threshold).named("usize"));
}

// Stack limits up to this are applied as given; a larger one means "no limit".
inline constexpr std::uint64_t kMaxStackLimit = 16u * 1024 * 1024;
// The stack of every JavaScript thread.
inline constexpr std::uint64_t kThreadStackSize = 64u * 1024 * 1024;
// What "no limit" becomes: what the thread's stack can hold, less a margin for
// the native frames between the engine's checks (large under sanitizers).
inline constexpr std::uint64_t kUnlimitedStack = kThreadStackSize - 8u * 1024 * 1024;

// The stack size given to the engine for a configured limit.
inline std::uint64_t effective_stack_size(std::uint64_t configured) {
  return configured <= kMaxStackLimit ? configured : kUnlimitedStack;
}

}  // namespace runtime

class Scope;
struct Core;

class Engine {
 public:
  // Creates the runtime ("js-runtime-new") and its context with the fixed set
  // of intrinsics ("js-context-new"). The limits are the engine's defaults
  // until apply_runtime_config sets them.
  static Task<Result<std::shared_ptr<Engine>>> create();

  // Ends running JavaScript (the interrupt flag), fails waiting operations,
  // cancels timers and frees the context and the runtime once no operation
  // is left. Waits for that unless called on the instance's own strand.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs op on the instance's strand and yields its result. Fails with
  // "js-runtime-closed" once the instance is closing.
  template <class T>
  Task<Result<T>> run(std::move_only_function<Task<Result<T>>(Scope&)> op);

  // The interrupt flag: once set, running JavaScript ends with an
  // "interrupted" error at its next check, awaited promises fail, and new
  // operations fail as soon as they run JavaScript. It stays set until cleared.
  void interrupt();
  void clear_interrupt();
  bool interrupted() const;

  // The limits in force now (after apply_runtime_config).
  runtime::RuntimeConfig limits() const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit Engine(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Task<Result<void>> run_erased(std::move_only_function<Task<Result<void>>(Scope&)> op);

  std::shared_ptr<Core> core_;
};

namespace detail {
template <class T>
Task<Result<void>> store_result(std::move_only_function<Task<Result<T>>(Scope&)>* op, Scope* scope,
                                         std::shared_ptr<std::optional<Result<T>>> slot) {
  Result<T> r = co_await (*op)(*scope);
  slot->emplace(std::move(r));
  co_return Result<void>{};
}
}  // namespace detail

template <class T>
Task<Result<T>> Engine::run(std::move_only_function<Task<Result<T>>(Scope&)> op) {
  // The slot is shared: the operation may outlive this frame at shutdown.
  auto slot = std::make_shared<std::optional<Result<T>>>();
  std::move_only_function<Task<Result<void>>(Scope&)> erased =
      [op = std::move(op), slot](Scope& scope) mutable { return detail::store_result<T>(&op, &scope, slot); };
  CO_TRY_VOID(co_await run_erased(std::move(erased)));
  co_return std::move(**slot);
}

namespace runtime {

// Sets the three limits of an instance; a stack limit above kMaxStackLimit
// becomes what the thread's stack can hold. No failure.
Task<void> apply_runtime_config(Engine& engine, RuntimeConfig config);

}  // namespace runtime

}  // namespace quenlo::corvane::js
