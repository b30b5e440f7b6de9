/*
 * Runs each engine on its own strand over a pool of threads made for JavaScript. An operation
 * enters through drive, which counts it in active_ops; when it awaits an unsettled promise, it is
 * parked as a Waiter and resumed by a post to the strand once the promise settles, an interrupt
 * comes or the engine closes. Closing wakes the waiters and clears the timers, but the engine is
 * freed only when the last operation has left. The interrupt flag is atomic and the limits have a
 * mutex, because other threads use them.
 */
#include "corvane/js/runtime.hpp"

#include <pthread.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "corvane/js/core.hpp"
#include "corvane/js/scope.hpp"
#include "runtime/panic.hpp"
#include "runtime/run_on.hpp"
#include "runtime/thread_name.hpp"

namespace quenlo::corvane::js {

namespace {

// The threads that run JavaScript. Their stack is large and known, so that the
// engine's stack limit is real: recursion in a script ends with an error, not
// with a crash.
class JsThreads {
 public:
  JsThreads() : work_(io_.get_executor()) {
    // hardware_concurrency() may return 0 when the count is unknown; the pool then asks for two
    // threads.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, runtime::kThreadStackSize);
    for (unsigned i = 0; i < n; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, &JsThreads::main, this) == 0) threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
    if (threads_.empty()) {
      static constexpr char text[] = "no JavaScript thread could be started\n";
      std::fwrite(text, 1, sizeof text - 1, stderr);
      std::abort();
    }
  }
  ~JsThreads() {
    work_.reset();
    io_.stop();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }

  asio::io_context& io() { return io_; }

 private:
  static void* main(void* self) {
    quenlo::runtime::set_thread_name("js");
    auto& io = static_cast<JsThreads*>(self)->io_;
    while (true) {
      try {
        io.run();
        return nullptr;
      } catch (...) {
        // An exception out of a handler leaves run() but does not stop the context, so after the
        // report the loop calls run() again and the thread is kept.
        quenlo::runtime::report_panic(std::current_exception());
      }
    }
  }

  // work_ is built from io_'s executor, so io_ has to be declared first. The guard keeps run()
  // from returning while nothing is queued.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<pthread_t> threads_;
};

// The engine polls this while a script runs, and 1 makes it abandon the script. Relaxed order is
// enough because the flag guards no other data.
int on_interrupt(JSContext*, void* opaque) {
  return static_cast<Core*>(opaque)->interrupt_flag.load(std::memory_order_relaxed) ? 1 : 0;
}

// Exactly these intrinsics, in this order.
bool add_intrinsics(JSContext* ctx) {
  if (JS_AddIntrinsicBaseObjects(ctx) < 0) return false;
  if (JS_AddIntrinsicEval(ctx) < 0) return false;
  if (JS_AddIntrinsicPromise(ctx) < 0) return false;
  if (JS_AddIntrinsicJSON(ctx) < 0) return false;
  if (JS_AddIntrinsicDate(ctx) < 0) return false;
  if (JS_AddIntrinsicMapSet(ctx) < 0) return false;
  if (JS_AddIntrinsicWeakRef(ctx) < 0) return false;
  if (JS_AddIntrinsicRegExp(ctx) < 0) return false;
  JS_AddIntrinsicRegExpCompiler(ctx);
  if (JS_AddIntrinsicTypedArrays(ctx) < 0) return false;
  if (JS_AddPerformance(ctx) < 0) return false;
  return true;
}

Task<Result<void>> make_engine(std::shared_ptr<Core> core) {
  JSRuntime* rt = JS_NewRuntime();
  if (!rt) co_return fail("js-runtime-new");
  JS_SetDumpFlags(rt, 0);
  JS_SetRuntimeOpaque(rt, core.get());
  JS_SetInterruptHandler(rt, &on_interrupt, core.get());
  JS_UpdateStackTop(rt);
  // Stored before the context exists, so that free_js can release the runtime if a later step
  // fails.
  core->rt = rt;
  JSContext* ctx = JS_NewContextRaw(rt);
  if (!ctx) {
    core->free_js();
    co_return fail("js-context-new");
  }
  core->ctx = ctx;
  if (!add_intrinsics(ctx)) {
    core->free_js();
    co_return fail("js-context-new");
  }
  co_return Result<void>{};
}

using ErasedOp = std::move_only_function<Task<Result<void>>(Scope&)>;

Task<Result<void>> drive(std::shared_ptr<Core> core, ErasedOp op) {
  // A cancelled caller does not tear the operation apart half-way: it ends
  // through the interrupt flag instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (core->closing || !core->rt) co_return fail("js-runtime-closed");
  ++core->active_ops;
  Scope scope(core);
  scope.enter();
  std::exception_ptr failure;
  Result<void> r;
  try {
    r = co_await op(scope);
  } catch (...) {
    failure = std::current_exception();
  }
  op = nullptr;  // its captures may hold engine values
  --core->active_ops;
  // If the engine began closing meanwhile, the last operation frees it here, so the captures have
  // to be gone by now. A caught exception is rethrown only after the count is right again.
  core->maybe_free();
  if (failure) std::rethrow_exception(failure);
  co_return r;
}

Task<void> suspend(Waiter* w) {
  // A raw pointer in the initiation: GCC 12 destroys non-trivial captures twice.
  auto initiate = [w](auto handler) {
    w->resume = [h = std::move(handler)]() mutable { std::move(h)(); };
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

// The callback carries the waiter's id, not its address: an interrupted operation may be gone when
// its promise settles, and the lookup then finds nothing. `magic` is 0 for fulfilled and 1 for
// rejected.
JSValue on_settle(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValueConst* data) {
  Core* core = Core::of(ctx);
  int64_t id = 0;
  JS_ToInt64(ctx, &id, data[0]);
  auto it = core->waiters.find(static_cast<uint64_t>(id));
  if (it == core->waiters.end()) return JS_UNDEFINED;
  Waiter& w = *it->second;
  // An interrupted waiter stays in the map until its operation resumes; a promise settling in
  // between must not change its state.
  if (w.state != Waiter::State::pending) return JS_UNDEFINED;
  w.state = magic ? Waiter::State::rejected : Waiter::State::fulfilled;
  w.value = JS_DupValue(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  core->wake(w);
  return JS_UNDEFINED;
}

bool drain(Core& core) {
  bool ran = false;
  while (true) {
    JSContext* job_ctx = nullptr;
    // The result is 0 with no job left and negative when the job threw. Jobs queued by other jobs
    // run in the same loop.
    int r = JS_ExecutePendingJob(core.rt, &job_ctx);
    if (r == 0) break;
    ran = true;
    // A job that throws has nobody to report to; its exception must not be
    // taken for the operation's own.
    if (r < 0 && job_ctx) JS_FreeValue(job_ctx, JS_GetException(job_ctx));
  }
  return ran;
}

Task<Result<void>> apply_op(std::shared_ptr<Core> core, runtime::RuntimeConfig config) {
  JS_SetMemoryLimit(core->rt, static_cast<size_t>(config.memory_limit));
  JS_SetMaxStackSize(core->rt, static_cast<size_t>(config.max_stack_size));
  JS_SetGCThreshold(core->rt, static_cast<size_t>(config.gc_threshold));
  {
    std::lock_guard lk(core->limits_m);
    core->limits = config;
  }
  co_return Result<void>{};
}

}  // namespace

asio::io_context& js_io() {
  static JsThreads threads;
  return threads.io();
}

// ---------------------------------------------------------------- Core

Core::~Core() { free_js(); }

void Core::wake(Waiter& w) {
  if (!w.resume) return;  // not suspended yet: it sees the state when it looks
  auto resume = std::move(w.resume);
  w.resume = nullptr;
  // Posted because on_settle calls this from inside the engine, where resuming the operation would
  // re-enter it. The handler is moved out first, so a second wake does nothing.
  asio::post(strand, std::move(resume));
}

// Waking only posts, so no operation can erase its waiter while this loop walks the map.
void Core::interrupt_waiters() {
  for (auto& [id, w] : waiters) {
    if (w->state != Waiter::State::pending) continue;
    w->state = Waiter::State::interrupted;
    wake(*w);
  }
}

void Core::interrupt() {
  // The flag goes up at once, since a running script holds the strand and would keep the posted
  // step waiting. The post holds the Core alive until it has run.
  interrupt_flag = true;
  asio::post(strand, [self = shared_from_this()] {
    if (self->interrupt_flag) self->interrupt_waiters();
  });
}

void Core::begin_close() {
  closing = true;
  interrupt_flag = true;
  interrupt_waiters();
  for (auto& [id, t] : timers) {
    t->timer.cancel();
    if (ctx) {
      JS_FreeValue(ctx, t->resolve);
      JS_FreeValue(ctx, t->reject);
    }
    t->resolve = t->reject = JS_UNDEFINED;
  }
  timers.clear();
  maybe_free();
}

void Core::maybe_free() {
  if (closing && active_ops == 0) free_js();
}

void Core::free_js() {
  for (auto& [id, t] : timers) {
    t->timer.cancel();
    if (ctx) {
      JS_FreeValue(ctx, t->resolve);
      JS_FreeValue(ctx, t->reject);
    }
  }
  timers.clear();
  // Values go first, then the context, then the runtime. The pointers are nulled, so the
  // destructor's later call finds nothing to free, and the exchange makes on_freed fire once.
  if (ctx) JS_FreeContext(ctx);
  ctx = nullptr;
  if (rt) JS_FreeRuntime(rt);
  rt = nullptr;
  if (auto done = std::exchange(on_freed, nullptr)) done();
}

// ---------------------------------------------------------------- Engine

Task<Result<std::shared_ptr<Engine>>> Engine::create() {
  auto core = std::make_shared<Core>(asio::make_strand(js_io()));
  auto task = make_engine(core);
  CO_TRY_VOID(co_await quenlo::runtime::run_on(core->strand, std::move(task)));
  co_return std::shared_ptr<Engine>(new Engine(std::move(core)));
}

Engine::~Engine() {
  core_->interrupt_flag = true;
  // On the strand a wait would block the very strand that has to do the closing, so the destructor
  // starts it and returns. Elsewhere it blocks until the engine is freed, which keeps `freed`
  // alive for the posted step.
  if (core_->strand.running_in_this_thread()) {
    core_->begin_close();
    return;
  }
  std::promise<void> freed;
  auto done = freed.get_future();
  asio::post(core_->strand, [core = core_, &freed] {
    if (!core->rt) {
      freed.set_value();
      return;
    }
    core->on_freed = [&freed] { freed.set_value(); };
    core->begin_close();
  });
  done.wait();
}

Task<Result<void>> Engine::run_erased(ErasedOp op) {
  auto task = drive(core_, std::move(op));
  co_return co_await quenlo::runtime::run_on(core_->strand, std::move(task));
}

void Engine::interrupt() { core_->interrupt(); }

void Engine::clear_interrupt() { core_->interrupt_flag = false; }

bool Engine::interrupted() const { return core_->interrupt_flag.load(); }

runtime::RuntimeConfig Engine::limits() const {
  std::lock_guard lk(core_->limits_m);
  return core_->limits;
}

namespace runtime {

Task<void> apply_runtime_config(Engine& engine, RuntimeConfig config) {
  config.max_stack_size = effective_stack_size(config.max_stack_size);
  std::shared_ptr<Core> core = engine.core();
  std::move_only_function<Task<Result<void>>(Scope&)> op = [core, config](Scope&) { return apply_op(core, config); };
  Result<void> r = co_await engine.run<void>(std::move(op));
  ignore_error(r, "a closing instance has no limits left to change");
}

}  // namespace runtime

// ---------------------------------------------------------------- Scope

JSContext* Scope::ctx() const { return core_->ctx; }
JSRuntime* Scope::rt() const { return core_->rt; }

// A strand may move between pool threads, and the engine measures its stack limit from the
// recorded top, so the top is set again at the start and after each suspension.
void Scope::enter() { JS_UpdateStackTop(core_->rt); }

bool Scope::drain_jobs() { return drain(*core_); }

Task<Result<Value>> Scope::await_value(Value v) {
  JSContext* ctx = core_->ctx;
  if (!JS_IsPromise(v.get())) co_return std::move(v);
  drain_jobs();
  JSPromiseStateEnum state = JS_PromiseState(ctx, v.get());
  if (state == JS_PROMISE_PENDING) {
    // interrupt_waiters reaches only registered waiters; one added after it ran would miss the
    // interrupt and could wait for good.
    if (core_->interrupt_flag || core_->closing) co_return fail("js-interrupted");
    Waiter w;
    const uint64_t id = core_->next_id++;
    // The waiter lives in this frame, so its entry has to leave the map before the frame ends.
    core_->waiters.emplace(id, &w);
    JSValue data = JS_NewInt64(ctx, static_cast<int64_t>(id));
    Value on_fulfilled(ctx, JS_NewCFunctionData(ctx, &on_settle, 1, 0, 1, &data));
    Value on_rejected(ctx, JS_NewCFunctionData(ctx, &on_settle, 1, 1, 1, &data));
    Value chained(ctx, JS_PromiseThen(ctx, v.get(), on_fulfilled.get(), on_rejected.get()));
    if (chained.is_exception()) {
      core_->waiters.erase(id);
      co_return std::unexpected(exception_error());
    }
    // This can settle the waiter before any suspension. wake then finds no handler to post, and
    // the loop below sees the new state and skips suspend.
    drain_jobs();
    while (true) {
      if (w.state != Waiter::State::pending) break;
      co_await suspend(&w);
      enter();
    }
    core_->waiters.erase(id);
    Value settled(ctx, std::exchange(w.value, JS_UNDEFINED));
    switch (w.state) {
      case Waiter::State::fulfilled:
        co_return std::move(settled);
      case Waiter::State::rejected:
        // Throwing the reason again makes a rejection look like a direct throw: it is pending for
        // the catch step.
        JS_Throw(ctx, settled.release());
        co_return std::unexpected(exception_error());
      default:
        co_return fail("js-interrupted");
    }
  }
  if (state == JS_PROMISE_FULFILLED) co_return Value(ctx, JS_PromiseResult(ctx, v.get()));
  // No handler is attached here to a promise that is already rejected, so it is marked by hand;
  // otherwise the engine could count the rejection as unhandled.
  JS_PromiseMarkAsHandled(ctx, v.get());
  JS_Throw(ctx, JS_PromiseResult(ctx, v.get()));
  co_return std::unexpected(exception_error());
}

}  // namespace quenlo::corvane::js
