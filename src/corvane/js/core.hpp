#pragma once
// The shared state of one engine instance. Internal to corvane/js: includes
// Asio and QuickJS.
#include <quickjs.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "corvane/js/runtime.hpp"

namespace quenlo::corvane::js {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// The io_context of the JavaScript threads (64 MiB stacks), started on first use.
asio::io_context& js_io();

// An operation waiting for a promise to settle.
struct Waiter {
  enum class State { pending, fulfilled, rejected, interrupted };
  State state = State::pending;
  JSValue value = JS_UNDEFINED;                 // owned once settled
  std::move_only_function<void()> resume;       // set while the operation is suspended
};

// A running sleep: its timer and the promise's resolving functions.
struct SleepTimer {
  explicit SleepTimer(const Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  JSValue resolve = JS_UNDEFINED;
  JSValue reject = JS_UNDEFINED;
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(Strand s) : strand(std::move(s)) {}
  ~Core();

  Strand strand;
  JSRuntime* rt = nullptr;
  JSContext* ctx = nullptr;
  std::atomic<bool> interrupt_flag{false};

  mutable std::mutex limits_m;
  runtime::RuntimeConfig limits;

  // Touched only on the strand.
  bool closing = false;
  int active_ops = 0;
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, Waiter*> waiters;
  std::unordered_map<uint64_t, std::unique_ptr<SleepTimer>> timers;
  std::function<void()> on_freed;  // called once the engine is freed

  // On the strand: wakes one waiter (never inline).
  void wake(Waiter& w);
  // On the strand: fails every waiter with State::interrupted.
  void interrupt_waiters();
  // From any thread: sets the interrupt flag, then fails the waiters on the
  // strand unless the flag was cleared meanwhile (the waiters then belong to
  // later operations).
  void interrupt();
  // On the strand: starts closing; frees the engine once no operation is left.
  void begin_close();
  void maybe_free();
  void free_js();

  static Core* of(JSContext* ctx) { return static_cast<Core*>(JS_GetRuntimeOpaque(JS_GetRuntime(ctx))); }
};

}  // namespace quenlo::corvane::js
