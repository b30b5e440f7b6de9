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

// How one call of a visit went, timed from its start on the instance's strand.
struct CallOutcome {
  Result<void> done;
  std::uint64_t micros = 0;
};
// Reads the JSON text of call i's settled value.
using IndexedReader = std::function<Result<void>(std::size_t i, std::string_view json)>;
// Whether the value that call i read ends the visit.
using EndsVisit = std::function<bool(std::size_t i)>;

// Several calls of one method in one visit to the instance's strand, in
// order: one hop to the JavaScript thread and back however many calls. The
// visit ends after the first call that fails or whose value `ends` names;
// the outcomes of the calls made, at least one.
Task<std::vector<CallOutcome>> invoke_each_in_context(std::shared_ptr<JsExtension> ext, std::string method,
                                                     std::vector<std::optional<std::string>> js_args,
                                                     IndexedReader read, EndsVisit ends);

// One call's answer, and its ExtensionJsMethodInvoked event when the instance
// keeps traces, for the caller to send in the call's place.
template <class R>
struct Answer {
  Result<R> value;
  std::optional<InnerEvent> invocation;
};

// `method` called once per argument list, in order and in one visit; the
// calls end after the first that fails or whose value `ends` names. An
// argument list that cannot be written ends them without entering JavaScript.
template <class R>
Task<std::vector<Answer<R>>> call_extension_method_each(std::shared_ptr<JsExtension> ext, std::string method,
                                                        std::vector<std::vector<models::ExecutionContext>> calls,
                                                        std::string type_name, std::function<bool(const R&)> ends) {
  std::vector<std::vector<nlohmann::json>> trace_args;
  std::vector<std::optional<std::string>> js_args;
  std::optional<Error> unwritten;
  for (const auto& args : calls) {
    Result<nlohmann::json> args_value = models::ExecutionContext::to_json_value(args);
    if (!args_value) {
      unwritten = std::move(args_value).error().context("js-extension-serialize-debug-args " + method);
      break;
    }
    std::vector<nlohmann::json>& traced = trace_args.emplace_back();
    if (args_value->is_array()) {
      for (auto& a : *args_value) traced.push_back(std::move(a));
    } else {
      traced.push_back(std::move(*args_value));
    }
    js_args.push_back(args.empty() ? std::nullopt : std::optional<std::string>(args.front().to_js_text()));
  }

  std::vector<Answer<R>> answers;
  if (!js_args.empty()) {
    const std::size_t prepared = js_args.size();
    auto values = std::make_shared<std::vector<std::optional<R>>>(js_args.size());
    IndexedReader read = [values, type_name](std::size_t i, std::string_view json) -> Result<void> {
      Result<R> r = codec::read_json<R>(json);
      if (!r) return std::unexpected(conversion_error(type_name, r.error(), json));
      (*values)[i].emplace(std::move(*r));
      return {};
    };
    EndsVisit ends_visit = [values, ends](std::size_t i) { return ends && ends(*(*values)[i]); };
    auto visiting = invoke_each_in_context(ext, method, std::move(js_args), std::move(read), ends_visit);
    std::vector<CallOutcome> outcomes = co_await std::move(visiting);
    const bool cut_short = outcomes.size() < prepared || !outcomes.back().done || ends_visit(outcomes.size() - 1);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      CallOutcome& outcome = outcomes[i];
      engine::debug_traces::JsInvocationResult invocation;
      if (outcome.done) {
        Result<nlohmann::json> value = codec::to_json_value(*(*values)[i]);
        if (!value) {
          // Untraceable: the call fails as one whose value could not be read.
          answers.push_back({std::unexpected(std::move(value).error().context("js-extension-serialize-args " + method)),
                             std::nullopt});
          co_return answers;
        }
        invocation = engine::debug_traces::invocation::Success{std::move(*value)};
      } else {
        invocation = engine::debug_traces::invocation::Failed{outcome.done.error().render()};
      }
      Answer<R>& answer = answers.emplace_back();
      if (ext->trace_sender())
        answer.invocation =
            InnerEvent{InnerEvent::ExtensionJsMethodInvoked{method, std::move(trace_args[i]), outcome.micros,
                                                            std::move(invocation)}};
      if (outcome.done) {
        answer.value = std::move(*(*values)[i]);
      } else {
        answer.value = std::unexpected(std::move(outcome.done).error());
      }
    }
    if (cut_short) co_return answers;
  }
  if (unwritten) answers.push_back({std::unexpected(std::move(*unwritten)), std::nullopt});
  co_return answers;
}

// One call: its answer once its invocation is traced.
template <class R>
Task<Result<R>> call_extension_method(std::shared_ptr<JsExtension> ext, std::string method,
                                      std::vector<models::ExecutionContext> args, std::string type_name) {
  std::vector<std::vector<models::ExecutionContext>> calls;
  calls.push_back(std::move(args));
  auto calling = call_extension_method_each<R>(ext, std::move(method), std::move(calls), std::move(type_name), {});
  std::vector<Answer<R>> answers = co_await std::move(calling);
  Answer<R>& answer = answers.front();
  if (answer.invocation) {
    auto sending = send_trace(ext, std::move(*answer.invocation));
    co_await std::move(sending);
  }
  co_return std::move(answer.value);
}

}  // namespace quenlo::features::ext::jsbridge::functions
