/*
 * Calls one method of an extension several times within a single visit to its engine and collects
 * an outcome with a duration for each call made. invoke_each_in_context hands engine_ops to the
 * engine; that runs engine_steps per argument, which imports the extension, calls the method,
 * waits for its value and passes the JSON text to the caller's reader. The reader, the stop
 * condition and the outcomes live in one shared Visit.
 */
#include "features/ext/jsbridge/functions.hpp"

#include <fmt/format.h>

#include "corvane/js/context.hpp"
#include "corvane/js/scope.hpp"

namespace quenlo::features::ext::jsbridge::functions {

namespace js = corvane::js;

namespace {

// The settled value's JSON text: "null" when it has none (undefined, a
// function, a symbol) or when the text is not UTF-8.
Result<std::string> json_text(JSContext* ctx, JSValueConst v) {
  js::Value json(ctx, JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED));
  if (json.is_exception()) {
    // Takes the pending exception off the context, so that it becomes the text of the returned
    // error.
    js::Value ex = js::take_exception(ctx);
    return fail(js::render_thrown(ctx, ex.get()));
  }
  if (JS_IsUndefined(json.get())) return std::string("null");
  return js::to_utf8(ctx, json.get()).value_or("null");
}

// The scope and the reader are plain pointers and must stay valid across the waits; the reader
// belongs to the Visit.
Task<Result<void>> engine_steps(js::Scope* scope, std::string name, std::string method,
                                std::optional<std::string> js_arg, const IndexedReader* read, std::size_t index) {
  JSContext* ctx = scope->ctx();
  CO_TRY(js::Value def, co_await js::context::import_default_export(*scope, name));
  CO_TRY(js::Value fn, js::runtime::get_function(ctx, def.get(), method, name));
  CO_TRY(js::Value called, js::runtime::call_function(ctx, fn.get(), method, js_arg));
  CO_TRY_CTX(js::Value settled, co_await scope->await_value(std::move(called)), "js-extension-await-promise " + method);
  // result_from_js
  Result<std::string> text = json_text(ctx, settled.get());
  // The reader runs only when there is text. An error from the reader and one from json_text both
  // get the "js-extension" context with the method's name.
  Result<void> read_ok = text ? (*read)(index, *text) : Result<void>(std::unexpected(std::move(text).error()));
  CO_TRY_VOID_CTX(std::move(read_ok), "js-extension " + method);
  co_return Result<void>{};
}

// The calls one after another, each through the catch step, until one fails
// or its value ends the visit.
Task<Result<void>> engine_ops(js::Scope* scope, std::string name, std::string method,
                              std::vector<std::optional<std::string>> js_args, const IndexedReader* read,
                              const EndsVisit* ends, std::vector<CallOutcome>* outcomes) {
  for (std::size_t i = 0; i < js_args.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    Result<void> r = co_await engine_steps(scope, name, method, std::move(js_args[i]), read, i);
    r = js::context::catch_result(scope->ctx(), std::move(r));
    const bool failed = !r;
    outcomes->push_back({std::move(r), whole_microseconds(std::chrono::steady_clock::now() - start)});
    // The stop condition is asked only about calls that succeeded. With three arguments and a
    // condition that holds for index 1, two outcomes are left and the third call is never made.
    if (failed || (*ends)(i)) break;
  }
  // Success even after a failed call, because that failure is already in the outcomes; an error
  // from run therefore concerns the visit itself.
  co_return Result<void>{};
}

}  // namespace

Task<std::vector<CallOutcome>> invoke_each_in_context(std::shared_ptr<JsExtension> ext, std::string method,
                                                     std::vector<std::optional<std::string>> js_args,
                                                     IndexedReader read, EndsVisit ends) {
  // Shared: the operation may outlive this frame at shutdown.
  struct Visit {
    IndexedReader read;
    EndsVisit ends;
    std::vector<CallOutcome> outcomes;
  };
  auto visit = std::make_shared<Visit>(Visit{std::move(read), std::move(ends), {}});
  std::string name = ext->name();
  const auto start = std::chrono::steady_clock::now();
  // js_args is copied and not moved, since its size is needed after the run. The captured visit
  // keeps alive what the three pointers refer to.
  std::move_only_function<Task<Result<void>>(js::Scope&)> op = [name, method, js_args, visit](js::Scope& s) {
    return engine_ops(&s, name, method, js_args, &visit->read, &visit->ends, &visit->outcomes);
  };
  // If this fails with three arguments and one outcome recorded, a second outcome with the error
  // is added, timed from the start of the whole visit. If every call already has its outcome, the
  // error is not reported.
  Result<void> ran = co_await ext->engine()->run<void>(std::move(op));
  // A closed instance fails the call it stopped at.
  if (!ran && visit->outcomes.size() < js_args.size())
    visit->outcomes.push_back({std::move(ran), whole_microseconds(std::chrono::steady_clock::now() - start)});
  co_return std::move(visit->outcomes);
}

Error conversion_error(std::string_view type_name, const Error& reader_error, std::string_view json) {
  return Error::msg(fmt::format("Error converting from json into type '{}': {}: {}", type_name, reader_error.message(),
                                json));
}

Task<void> send_trace(std::shared_ptr<JsExtension> ext, InnerEvent event) {
  std::vector<InnerEvent> batch;
  batch.push_back(std::move(event));
  // The sender is used without a check, so callers must make sure that the extension has one.
  auto sending = ext->trace_sender()->send(std::move(batch));
  Result<void> sent = co_await std::move(sending);
  ignore_error(sent, "a closed channel drops the batch");
}

// Rounds down, and a negative duration gives 0. For 1,234,567,890 ns, secs is 1 and rest is
// 234,567,890, which makes 1,000,000 + 234,567 = 1,234,567.
std::uint64_t whole_microseconds(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0;
  auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  auto rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return secs * 1'000'000 + rest / 1'000;
}

}  // namespace quenlo::features::ext::jsbridge::functions
