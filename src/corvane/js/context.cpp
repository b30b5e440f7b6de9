/*
 * Runs modules and free scripts in an instance's context and turns an engine failure into an Error
 * whose text names the failed step. Module code passes through run_module, which declares,
 * evaluates and awaits it; attach_module then runs a second, generated module that puts the result
 * on globalThis, while attach_extension_module imports the default export and checks it. A thrown
 * JavaScript value waits in the context until catch_error takes it, so the catch step has to
 * follow the failing operation directly.
 */
#include "corvane/js/context.hpp"

#include <fmt/format.h>

namespace quenlo::corvane::js {

namespace {

// Names and code go to the engine as NUL-terminated texts.
std::optional<Error> nul_check(std::string_view text) {
  // A name handed over by c_str() would end at its first NUL and so mean another module. For the
  // bytes a, b, NUL, c the position is 2, and the error says byte 2.
  auto pos = text.find('\0');
  if (pos == std::string_view::npos) return std::nullopt;
  return Error::msg(fmt::format("text contains a NUL character at byte {}", pos));
}

// Reading a property can run a getter that throws. That second exception is taken and freed here,
// so it does not stay pending, and the report shows "unknown_error" instead; a value that cannot
// be turned into text gives the same word.
std::string js_string_or_unknown(JSContext* ctx, JSValueConst obj, const char* name) {
  JSValue p = JS_GetPropertyStr(ctx, obj, name);
  if (JS_IsException(p)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return "unknown_error";
  }
  Value owned(ctx, p);
  return to_utf8(ctx, owned.get()).value_or("unknown_error");
}

// Declares code as module `name` without evaluating it.
Result<Value> declare(JSContext* ctx, const std::string& name, const std::string& code) {
  if (auto bad = nul_check(name)) return std::unexpected(std::move(*bad));
  if (auto bad = nul_check(code)) return std::unexpected(std::move(*bad));
  // Compiling registers the module under its name, where a later import can find it, and hands
  // back a module value whose body has not run.
  Value m(ctx, JS_Eval(ctx, code.c_str(), code.size(), name.c_str(),
                       JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY));
  if (m.is_exception()) return std::unexpected(exception_error());
  return m;
}

// Starts a declared module's evaluation; yields its promise.
Result<Value> evaluate(JSContext* ctx, Value module) {
  // JS_EvalFunction frees the value it is given, so release() gives up ownership first; otherwise
  // the handle would free the module again.
  Value p(ctx, JS_EvalFunction(ctx, module.release()));
  if (p.is_exception()) return std::unexpected(exception_error());
  return p;
}

std::unexpected<Error> caught(JSContext* ctx, std::string_view prefix, const Error& failure) {
  return std::unexpected(Error::msg(std::string(prefix) + caught_text(ctx, failure)));
}

// Declares, evaluates and awaits a module, with the three texts of its caller.
Task<Result<void>> run_module(Scope* scope, std::string name, std::string code, std::string_view declare_text,
                              std::string_view eval_text, std::string_view await_text) {
  JSContext* ctx = scope->ctx();
  Result<Value> m = declare(ctx, name, code);
  if (!m) co_return caught(ctx, declare_text, m.error());
  Result<Value> p = evaluate(ctx, std::move(*m));
  if (!p) co_return caught(ctx, eval_text, p.error());
  Result<Value> done = co_await scope->await_value(std::move(*p));
  if (!done) co_return caught(ctx, await_text, done.error());
  co_return Result<void>{};
}

}  // namespace

namespace context {

std::optional<Error> catch_error(JSContext* ctx, std::optional<Error> error) {
  if (!error) return std::nullopt;
  // The exception is taken before the property reads below, because those can throw and would put
  // their own exception in its place. With no error the function has already returned and left the
  // context untouched.
  Value ex = take_exception(ctx);
  std::string report = error->render();
  if (JS_IsError(ex.get())) {
    std::string message = js_string_or_unknown(ctx, ex.get(), "message");
    std::string stack = js_string_or_unknown(ctx, ex.get(), "stack");
    return Error::msg("js-context-catch js-exception=JsException(message='" + message + "', stack='" + stack +
                      "') error=" + report);
  }
  return Error::msg("js-context-catch-not-exception e=" + report + ", value=" + render_value(ctx, ex.get()));
}

// The name is pasted in as identifier, import specifier and property, so it has to be a valid
// JavaScript identifier. For "tools" the generated module imports 'tools' and sets
// globalThis.tools to tools.default, or to the namespace itself when the default is undefined.
std::string loader_text(std::string_view n) {
  std::string s;
  s += "\n            import * as ";
  s += n;
  s += " from '";
  s += n;
  s += "';\n\n            if (typeof ";
  s += n;
  s += ".default !== 'undefined') {\n              globalThis.";
  s += n;
  s += " = ";
  s += n;
  s += ".default;\n            } else if (typeof ";
  s += n;
  s += " !== 'undefined') {\n              globalThis.";
  s += n;
  s += " = ";
  s += n;
  s += ";\n            } else {\n              throw new Error('module-import-failed');\n            }\n          ";
  return s;
}

Task<Result<void>> attach_module(Scope& scope, std::string name, std::string code) {
  JSContext* ctx = scope.ctx();
  Result<void> body = co_await run_module(&scope, name, std::move(code), "js-module-declare-catch ",
                                          "js-module-declare-eval-catch ", "js-module-declare-await-finish-catch ");
  if (!body) co_return body;

  const std::string loader = loader_text(name);
  // The loader needs a name of its own, since it imports the module already declared as `name`:
  // "tools" is published by "tools_load".
  const std::string loader_name = name + "_load";
  Value p;
  if (auto bad = nul_check(loader)) co_return caught(ctx, "js-module-create-global-catch ", *bad);
  p = Value(ctx, JS_Eval(ctx, loader.c_str(), loader.size(), loader_name.c_str(),
                         JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT));
  if (p.is_exception()) co_return caught(ctx, "js-module-create-global-catch ", exception_error());
  // await_value passes a value that is no promise straight through, so without this check such a
  // result would count as a finished load.
  if (!JS_IsPromise(p.get()))
    co_return caught(ctx, "js-module-create-global-catch ", conversion_error(ctx, p.get(), "promise"));
  CO_TRY_VOID_CTX(co_await scope.await_value(std::move(p)), "js-module-create-global-finish-error");
  co_return Result<void>{};
}

Task<Result<void>> attach_extension_module(Scope& scope, std::string name, std::string code) {
  JSContext* ctx = scope.ctx();
  Result<void> body =
      co_await run_module(&scope, name, std::move(code), "js-extension-module-declare-catch ",
                          "js-extension-module-declare-eval-catch ", "js-extension-module-declare-await-finish-catch ");
  if (!body) co_return body;
  CO_TRY(Value def, co_await import_default_export(scope, name));
  CO_TRY_CTX(Value meta, get_property(ctx, def.get(), "extensionMetadata"),
             "js-extension-default-export-extension-metadata");
  // An absent property reads as undefined and is refused here. The function is only looked up, not
  // called.
  if (!JS_IsFunction(ctx, meta.get()))
    co_return std::unexpected(
        conversion_error(ctx, meta.get(), "function").context("js-extension-default-export-extension-metadata"));
  co_return Result<void>{};
}

Task<Result<Value>> import_default_export(Scope& scope, std::string name) {
  JSContext* ctx = scope.ctx();
  if (auto bad = nul_check(name)) co_return caught(ctx, "js-extension-module-import-catch ", *bad);
  std::string base;
  // The specifier is resolved against the script or module now running; with none running the base
  // stays empty. The C string and the atom are released separately.
  JSAtom running = JS_GetScriptOrModuleName(ctx, 0);
  if (running != JS_ATOM_NULL) {
    if (const char* s = JS_AtomToCString(ctx, running)) {
      base = s;
      JS_FreeCString(ctx, s);
    }
    JS_FreeAtom(ctx, running);
  }
  Value p(ctx, JS_LoadModule(ctx, base.c_str(), name.c_str(), JS_UNDEFINED));
  if (p.is_exception()) co_return caught(ctx, "js-extension-module-import-catch ", exception_error());
  Result<Value> ns = co_await scope.await_value(std::move(p));
  if (!ns) co_return caught(ctx, "js-extension-module-import-await-catch ", ns.error());
  CO_TRY_CTX(Value def, get_property(ctx, ns->get(), "default"), "js-extension-module-import-default-export");
  if (!is_object(def.get()))
    co_return std::unexpected(
        conversion_error(ctx, def.get(), "object").context("js-extension-module-import-default-export"));
  co_return std::move(def);
}

namespace {

Task<Result<std::string>> evaluate_steps(Scope* scope, std::string code, std::string name) {
  JSContext* ctx = scope->ctx();
  if (auto bad = nul_check(code))
    co_return fail("js-ext-execute-code-catch ext.name=" + name + " error=" + bad->render());
  // The async flag permits top-level await and makes the script's result a promise, so the value
  // is awaited before it is inspected.
  Value p(ctx, JS_Eval(ctx, code.c_str(), code.size(), "eval_script",
                       JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_ASYNC));
  if (p.is_exception())
    co_return fail("js-ext-execute-code-catch ext.name=" + name + " error=" + caught_text(ctx, exception_error()));
  // The engine wraps a script's completion value as {value: …}.
  CO_TRY_CTX(Value v, co_await scope->await_value(std::move(p)), "js-ext-execute-code-await ext.name=" + name);
  // Only an object whose single enumerable own string key is "value" is unwrapped, and only once.
  // A script ending in 5 arrives as {value: 5} and gives 5; one whose result is {value: 3} arrives
  // as {value: {value: 3}} and gives {value: 3}.
  if (JS_IsObject(v.get())) {
    JSPropertyEnum* tab = nullptr;
    uint32_t len = 0;
    if (JS_GetOwnPropertyNames(ctx, &tab, &len, v.get(), JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0)
      co_return std::unexpected(exception_error().context("js-ext-repl-object-keys"));
    bool only_value = false;
    if (len == 1) {
      const char* key = JS_AtomToCString(ctx, tab[0].atom);
      only_value = key && std::string_view(key) == "value";
      if (key) JS_FreeCString(ctx, key);
    }
    JS_FreePropertyEnum(ctx, tab, len);
    if (only_value) {
      CO_TRY_CTX(Value inner, get_property(ctx, v.get(), "value"), "js-ext-repl-object-get-value");
      v = std::move(inner);
    }
  }

  Value json(ctx, JS_JSONStringify(ctx, v.get(), JS_UNDEFINED, JS_UNDEFINED));
  if (json.is_exception())
    co_return fail("js-ext-execute-code-json-stringify ext.name=" + name + " error=" + exception_error().render());
  // JSON has no text for undefined, a function or a symbol, and stringify then yields undefined. A
  // null result is different: it gives the text null.
  if (JS_IsUndefined(json.get())) co_return std::string("[unknown or no value]");
  std::optional<std::string> text = to_utf8(ctx, json.get());
  if (!text)
    co_return std::unexpected(conversion_error(ctx, json.get(), "String").context("js-ext-execute-code-json-stringify-to-string"));
  co_return std::move(*text);
}

}  // namespace

Task<Result<std::string>> evaluate_code(Scope& scope, std::string code, std::string name) {
  Result<std::string> r = co_await evaluate_steps(&scope, std::move(code), std::move(name));
  co_return catch_result(scope.ctx(), std::move(r));
}

}  // namespace context

namespace runtime {

Result<Value> get_function(JSContext* ctx, JSValueConst obj, const std::string& prop, std::string_view owner) {
  const std::string where = fmt::format("js-get {}.{}", owner, prop);
  Value v = TRY_CTX(get_property(ctx, obj, prop.c_str()), where);
  // The function comes back without its object, and call_function runs it with `this` undefined,
  // so it cannot reach its owner through `this`.
  if (!JS_IsFunction(ctx, v.get())) return std::unexpected(conversion_error(ctx, v.get(), "function").context(where));
  return v;
}

Result<Value> call_function(JSContext* ctx, JSValueConst fn, std::string_view method,
                            const std::optional<std::string>& json_arg) {
  const std::string where = fmt::format("js-call-function {}", method);
  Value arg;
  if (json_arg) {
    arg = Value(ctx, JS_ParseJSON(ctx, json_arg->c_str(), json_arg->size(), "<input>"));
    if (arg.is_exception()) return std::unexpected(Error::msg(caught_text(ctx, exception_error())).context(where));
  }
  JSValueConst argv[1] = {arg.get()};
  // The array always has one slot, but the count decides: without json_arg the function sees zero
  // arguments, not one undefined. A promise it returns is handed on without being awaited.
  Value r(ctx, JS_Call(ctx, fn, JS_UNDEFINED, json_arg ? 1 : 0, argv));
  if (r.is_exception()) return std::unexpected(exception_error().context(where));
  return r;
}

}  // namespace runtime

}  // namespace quenlo::corvane::js
