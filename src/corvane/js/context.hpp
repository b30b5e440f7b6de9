#pragma once
// Work inside an instance's context: the catch step that ends every scoped
// operation, module attachment and import, function lookup and calls, and the
// evaluation of free code (the REPL). Every function here runs inside a
// scoped operation (corvane/js/runtime.hpp) and includes QuickJS through
// scope.hpp.
#include <optional>
#include <string>
#include <string_view>

#include "corvane/js/scope.hpp"
#include "error/error.hpp"
#include "corvane/js/runtime.hpp"

namespace quenlo::corvane::js {

namespace context {

// Rewrites a failed operation's error with the context's pending exception
// (which it takes): a pending Error object gives
//   "js-context-catch js-exception=JsException(message='…', stack='…') error=<report>"
// anything else (nothing pending included)
//   "js-context-catch-not-exception e=<report>, value=<rendering>".
// The new error has no cause; the report is the incoming error's failure text.
std::optional<Error> catch_error(JSContext* ctx, std::optional<Error> error);

template <class T>
Result<T> catch_result(JSContext* ctx, Result<T> r) {
  if (r) return r;
  return std::unexpected(*catch_error(ctx, std::move(r).error()));
}

// The module that publishes module `name` on the global object.
std::string loader_text(std::string_view name);

// Declares and evaluates module `name`, then publishes its default export (or
// its namespace object) as the global property `name`. Errors before the
// catch step.
Task<Result<void>> attach_module(Scope& scope, std::string name, std::string code);

// Declares and evaluates the extension module and checks that its default
// export has a function `extensionMetadata`. Errors before the catch step.
Task<Result<void>> attach_extension_module(Scope& scope, std::string name, std::string code);

// The default export (an object) of a declared module. Errors before the catch step.
Task<Result<Value>> import_default_export(Scope& scope, std::string name);

// Evaluates code as a strict global script with top-level await (the REPL)
// and gives its completion value as JSON text, "[unknown or no value]" when it
// has none. Errors have passed the catch step; `name` is the instance's name
// for the error texts.
Task<Result<std::string>> evaluate_code(Scope& scope, std::string code, std::string name);

}  // namespace context

namespace runtime {

// obj[prop] as a function; failures get the context "js-get <owner>.<prop>".
Result<Value> get_function(JSContext* ctx, JSValueConst obj, const std::string& prop, std::string_view owner);

// Calls fn with `this` undefined and, when json_arg is given, one argument:
// that JSON text parsed under the file name "<input>" into a fresh plain
// object. Failures get the context "js-call-function <method>"; a thrown value
// stays pending.
Result<Value> call_function(JSContext* ctx, JSValueConst fn, std::string_view method,
                            const std::optional<std::string>& json_arg);

}  // namespace runtime

}  // namespace quenlo::corvane::js
