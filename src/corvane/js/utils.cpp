/*
 * Gives JavaScript a promise-based delay. A call with a zero or negative delay settles its promise
 * at once; a positive one parks the promise's two settling functions in the core's timer table
 * under a fresh id. When the timer expires, its handler looks the id up again, so an entry that
 * has gone in the meantime settles nothing; otherwise it resolves the promise and drains the job
 * queue.
 */
#include "corvane/js/utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "corvane/js/core.hpp"
#include "corvane/js/scope.hpp"

namespace quenlo::corvane::js::utils {

namespace {

// Longer sleeps are as good as endless; the bound keeps the time arithmetic finite.
constexpr int64_t kMaxSleepMs = int64_t{100} * 365 * 24 * 3600 * 1000;

// The call's result is owned here and must be freed; fn and value stay the caller's to free.
void settle_with(JSContext* ctx, JSValueConst fn, JSValueConst value) {
  JSValue r = JS_Call(ctx, fn, JS_UNDEFINED, 1, &value);
  JS_FreeValue(ctx, r);
}

void on_timer(std::shared_ptr<Core> core, uint64_t id) {
  auto it = core->timers.find(id);
  if (it == core->timers.end() || !core->ctx) return;  // cancelled with its instance
  // The entry leaves the table before any JavaScript runs, because a promise reaction may call
  // sleep and insert into the same table.
  std::unique_ptr<SleepTimer> t = std::move(it->second);
  core->timers.erase(it);
  JSContext* ctx = core->ctx;
  // QuickJS measures stack use from a recorded top, and a strand may continue on another thread,
  // so the top is recorded again before calling in.
  JS_UpdateStackTop(core->rt);
  settle_with(ctx, t->resolve, JS_UNDEFINED);
  // Only one of the pair is called, but both references were kept and both must go.
  JS_FreeValue(ctx, t->resolve);
  JS_FreeValue(ctx, t->reject);
  // A native completion: let the promise reactions run now.
  Scope scope(core);
  scope.drain_jobs();
}

JSValue sleep(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1)
    return JS_ThrowTypeError(ctx, "Error calling function with %d argument(s) while %d where expected", argc, 1);
  if (!JS_IsNumber(argv[0])) {
    std::string text = conversion_error(ctx, argv[0], "i64").message();
    return JS_ThrowTypeError(ctx, "%s", text.c_str());
  }
  double d = 0;
  if (JS_ToFloat64(ctx, &d, argv[0]) < 0) return JS_EXCEPTION;
  // NaN counts as 0 and fractions are cut towards zero, so 1.9 waits 1 ms and -0.5 resolves at
  // once.
  if (std::isnan(d)) d = 0;
  d = std::trunc(d);
  // The upper bound is exclusive: 2^63 is a valid double but not an int64_t, and casting it would
  // be undefined. Infinities end here too.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    std::string text = conversion_error(ctx, argv[0], "i64").message() + ": out of range";
    return JS_ThrowRangeError(ctx, "%s", text.c_str());
  }
  const auto ms = static_cast<int64_t>(d);

  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  Core* core = Core::of(ctx);
  if (ms <= 0) {
    if (ms == 0) {
      settle_with(ctx, funcs[0], JS_UNDEFINED);
    } else {
      JSValue err = JS_NewError(ctx);
      std::string message = fmt::format(
          "Error converting from js 'args[0]' into type 'non-negative-number': timeout ms must be >= zero but got {}",
          ms);
      JS_DefinePropertyValueStr(ctx, err, "message", JS_NewStringLen(ctx, message.data(), message.size()),
                                JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
      settle_with(ctx, funcs[1], err);
      JS_FreeValue(ctx, err);
    }
    JS_FreeValue(ctx, funcs[0]);
    JS_FreeValue(ctx, funcs[1]);
    return promise;
  }
  const uint64_t id = core->next_id++;
  auto t = std::make_unique<SleepTimer>(core->strand);
  t->resolve = funcs[0];
  t->reject = funcs[1];
  // The cap is 3,153,600,000,000 ms, about 3.15e18 ns, which still fits a signed 64-bit nanosecond
  // count.
  t->timer.expires_after(std::chrono::milliseconds(std::min(ms, kMaxSleepMs)));
  // The handler owns the core, which therefore lives until the handler has run or been dropped,
  // and it carries the id, not a pointer to the entry.
  t->timer.async_wait([core = core->shared_from_this(), id](const boost::system::error_code& ec) {
    if (!ec) on_timer(core, id);
  });
  core->timers.emplace(id, std::move(t));
  return promise;
}

}  // namespace

Result<void> init_sleep(JSContext* ctx, const std::string& global_name) {
  Value fn(ctx, JS_NewCFunction(ctx, &sleep, "sleep", 1));
  if (fn.is_exception()) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return fail("js-new-function sleep");
  }
  if (JS_DefinePropertyValueStr(ctx, fn.get(), "name", JS_NewString(ctx, "sleep"), JS_PROP_CONFIGURABLE) < 0)
    return fail("js-new-function sleep: " + caught_text(ctx, exception_error()));
  Value global(ctx, JS_GetGlobalObject(ctx));
  // JS_SetPropertyStr consumes the value even when it fails, hence the release.
  if (JS_SetPropertyStr(ctx, global.get(), global_name.c_str(), fn.release()) < 0)
    return std::unexpected(exception_error().context("init-utils-sleep " + global_name));
  return {};
}

}  // namespace quenlo::corvane::js::utils
