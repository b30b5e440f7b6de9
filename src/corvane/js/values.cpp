// Renderings of engine values and the small conversions the bridge shares.
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "corvane/js/scope.hpp"
#include "utils/strings.hpp"

namespace quenlo::corvane::js {

namespace {

// The kind of a value as conversion errors name it.
std::string kind_of(JSContext* ctx, JSValueConst v) {
  switch (JS_VALUE_GET_NORM_TAG(v)) {
    case JS_TAG_UNDEFINED: return "undefined";
    case JS_TAG_NULL: return "null";
    case JS_TAG_BOOL: return "bool";
    case JS_TAG_INT: return "int";
    case JS_TAG_FLOAT64: return "float";
    case JS_TAG_STRING: return "string";
    case JS_TAG_SYMBOL: return "symbol";
    case JS_TAG_BIG_INT: return "bigint";
    case JS_TAG_SHORT_BIG_INT: return "bigint";
    case JS_TAG_MODULE: return "module";
    case JS_TAG_OBJECT:
      // Functions are tested before the other object kinds. An ordinary `function f() {}` can be
      // used with new and reports "constructor"; an arrow function reports "function".
      if (JS_IsFunction(ctx, v)) return JS_IsConstructor(ctx, v) ? "constructor" : "function";
      if (JS_IsArray(v)) return "array";
      if (JS_IsPromise(v)) return "promise";
      if (JS_IsError(v)) return "error";
      return "object";
    default: return "unknown";
  }
}

// Reading a property may run a getter. If that throws, the exception is discarded, so rendering
// one error leaves no second one pending; a missing or non-string property also gives an empty
// string.
std::string string_prop(JSContext* ctx, JSValueConst obj, const char* name) {
  JSValue p = JS_GetPropertyStr(ctx, obj, name);
  if (JS_IsException(p)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  Value owned(ctx, p);
  return to_utf8(ctx, owned.get()).value_or(std::string());
}

}  // namespace

// Holds only a fixed text. The thrown value stays pending in the context until caught_text or
// take_exception collects it.
Error exception_error() { return Error::msg(std::string(kExceptionText)); }

// Empties the context's pending slot and hands the value to the caller; with nothing pending the
// result is undefined.
Value take_exception(JSContext* ctx) {
  if (!JS_HasException(ctx)) return Value(ctx, JS_UNDEFINED);
  return Value(ctx, JS_GetException(ctx));
}

// Numbers, booleans and strings show their content, while other values show just their kind, so a
// bigint gives "Bigint" without its digits.
std::string render_value(JSContext* ctx, JSValueConst v) {
  switch (JS_VALUE_GET_NORM_TAG(v)) {
    case JS_TAG_UNDEFINED: return "Undefined";
    case JS_TAG_NULL: return "Null";
    case JS_TAG_BOOL: return fmt::format("Bool({})", JS_VALUE_GET_BOOL(v) ? "true" : "false");
    case JS_TAG_INT: return fmt::format("Int({})", JS_VALUE_GET_INT(v));
    case JS_TAG_FLOAT64: return fmt::format("Float({})", JS_VALUE_GET_FLOAT64(v));
    case JS_TAG_STRING: {
      auto s = to_utf8(ctx, v);
      return s ? fmt::format("String({})", utils::quoted(*s, utils::Escapes::Minimal)) : "String(<not UTF-8>)";
    }
    default: {
      // The kind capitalised: "Object", "Function".
      const std::string k = kind_of(ctx, v);
      return utils::ascii_upper(std::string_view(k).substr(0, 1)) + std::string(std::string_view(k).substr(1));
    }
  }
}

// A thrown 5 gives "Value(Int(5))". An Error gives "name: message" with the stack, if it has one,
// from the next line on; an empty name becomes "Error".
std::string render_thrown(JSContext* ctx, JSValueConst v) {
  if (!JS_IsError(v)) return fmt::format("Value({})", render_value(ctx, v));
  std::string name = string_prop(ctx, v, "name");
  std::string message = string_prop(ctx, v, "message");
  std::string stack = string_prop(ctx, v, "stack");
  std::string out = (name.empty() ? std::string("Error") : name) + ": " + message;
  if (!stack.empty()) {
    out += "\n";
    out += stack;
    while (!out.empty() && out.back() == '\n') out.pop_back();
  }
  return out;
}

// A pending exception wins over the passed failure and is cleared by the call, so asking a second
// time would render the failure instead.
std::string caught_text(JSContext* ctx, const Error& failure) {
  if (!JS_HasException(ctx)) return failure.render();
  ignore_error(failure, "the thrown value is the one to tell");
  Value ex = take_exception(ctx);
  return render_thrown(ctx, ex.get());
}

std::optional<std::string> to_utf8(JSContext* ctx, JSValueConst v) {
  // Nothing but strings is accepted: converting an object here could run its own toString code.
  if (!JS_IsString(v)) return std::nullopt;
  size_t len = 0;
  const char* s = JS_ToCStringLen2(ctx, &len, v, false);
  if (!s) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::nullopt;
  }
  // Copied by length, so embedded NUL characters survive, and copied before the engine's buffer is
  // freed.
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  // The engine writes unpaired surrogates as three-byte sequences (ED A0..BF xx),
  // which are not UTF-8.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) == 0xED && static_cast<unsigned char>(out[i + 1]) >= 0xA0)
      return std::nullopt;
  }
  return out;
}

// Names the value's kind, not its content: a string offered as i64 reads "Error converting from js
// 'string' into type 'i64'".
Error conversion_error(JSContext* ctx, JSValueConst v, std::string_view to) {
  return Error::msg(fmt::format("Error converting from js '{}' into type '{}'", kind_of(ctx, v), to));
}

// A missing property is a success holding undefined. When a getter throws, the exception stays
// pending for the caller, unlike in string_prop.
Result<Value> get_property(JSContext* ctx, JSValueConst obj, const char* name) {
  JSValue p = JS_GetPropertyStr(ctx, obj, name);
  if (JS_IsException(p)) return std::unexpected(exception_error());
  return Value(ctx, p);
}

bool is_object(JSValueConst v) { return JS_IsObject(v); }

}  // namespace quenlo::corvane::js
