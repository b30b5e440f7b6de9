#pragma once
// The one generic call through which the program asks an extension anything:
// a method of the module's default export, called with at most one execution
// context, its (awaited) value read as R through its JSON text, and the call
// recorded as an ExtensionJsMethodInvoked trace event.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "features/ext/jsbridge/extension.hpp"

namespace quenlo::features::ext::jsbridge::functions {

// Reads the JSON text of a settled value; fails with the conversion error.
using ResultReader = std::move_only_function<Result<void>(std::string_view json)>;

// The engine part of a call, on the instance's strand: import, look up, call,
// await, convert; every failure has passed the catch step.
Task<Result<void>> invoke_in_context(std::shared_ptr<JsExtension> ext, std::string method,
                                     std::optional<std::string> js_arg, ResultReader read);

// "Error converting from json into type '<type>': <message>: <json>"
Error conversion_error(std::string_view type_name, const Error& reader_error, std::string_view json);

// Sends one trace batch when the instance has a trace channel; a closed
// channel drops it.
Task<void> send_trace(std::shared_ptr<JsExtension> ext, InnerEvent event);

// Whole microseconds of a duration (truncated).
std::uint64_t whole_microseconds(std::chrono::steady_clock::duration d);

template <class R>
Task<Result<R>> call_extension_method(std::shared_ptr<JsExtension> ext, std::string method,
                                      std::vector<models::ExecutionContext> args, std::string type_name) {
  const auto start = std::chrono::steady_clock::now();
  CO_TRY_CTX(nlohmann::json args_value, models::ExecutionContext::to_json_value(args),
             "js-extension-serialize-debug-args " + method);
  std::vector<nlohmann::json> trace_args;
  if (args_value.is_array()) {
    for (auto& a : args_value) trace_args.push_back(std::move(a));
  } else {
    trace_args.push_back(std::move(args_value));
  }

  std::optional<std::string> js_arg;
  if (!args.empty()) js_arg = args.front().to_js_text();
  auto out = std::make_shared<std::optional<R>>();
  ResultReader read = [out, type_name](std::string_view json) -> Result<void> {
    Result<R> r = codec::read_json<R>(json);
    if (!r) return std::unexpected(conversion_error(type_name, r.error(), json));
    out->emplace(std::move(*r));
    return {};
  };
  auto engine_part = invoke_in_context(ext, method, std::move(js_arg), std::move(read));
  Result<void> done = co_await std::move(engine_part);
  const std::uint64_t micros = whole_microseconds(std::chrono::steady_clock::now() - start);

  engine::debug_traces::JsInvocationResult invocation;
  if (done) {
    CO_TRY_CTX(nlohmann::json value, codec::to_json_value(**out), "js-extension-serialize-args " + method);
    invocation = engine::debug_traces::invocation::Success{std::move(value)};
  } else {
    invocation = engine::debug_traces::invocation::Failed{done.error().render()};
  }
  if (ext->trace_sender()) {
    InnerEvent event{InnerEvent::ExtensionJsMethodInvoked{method, std::move(trace_args), micros, std::move(invocation)}};
    auto sending = send_trace(ext, std::move(event));
    co_await std::move(sending);
  }
  CO_TRY_VOID(std::move(done));
  co_return std::move(**out);
}

}  // namespace quenlo::features::ext::jsbridge::functions
