// The extension's methods, each one member of the generic call.
#include <cmath>
#include <limits>

#include "features/ext/jsbridge/args.hpp"
#include "features/ext/jsbridge/callbacks.hpp"
#include "features/ext/jsbridge/executables.hpp"
#include "features/ext/jsbridge/functions.hpp"
#include "features/ext/jsbridge/metadata.hpp"
#include "features/ext/jsbridge/stages.hpp"
#include "features/ext/jsbridge/supported_files.hpp"
#include "features/ext/jsbridge/variables.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::jsbridge {

namespace {

using functions::call_extension_method;
using functions::call_extension_method_each;

// Filled with push_back because a braced list would copy the context, with its JSON and maps,
// instead of moving it.
std::vector<models::ExecutionContext> one(models::ExecutionContext c) {
  std::vector<models::ExecutionContext> v;
  v.push_back(std::move(c));
  return v;
}

// A context for a job: variables, environment, user settings, the files
// parameters and the parameters' JSON form.
Result<models::ExecutionContext> job_context(const JsExtension& ext, const models::InputParams& params,
                                             models::FilesParams files_params) {
  models::ExecutionContext c = ext.base_context();
  c.filesParams = std::move(files_params);
  // With true, the JSON carries only the merged presets, not the global ones and the override
  // separately.
  c.params = TRY(params.to_json(true));
  return c;
}

}  // namespace

namespace supported_files {
// The context's filesParams come from the separate argument, while the filesParams inside its
// `params` JSON still come from `params`; the two differ when the caller passes different values.
Task<Result<bool>> check_extension_supports_file(std::shared_ptr<JsExtension> ext, models::InputParams params,
                                                 models::FilesParams files_params) {
  CO_TRY_CTX(models::ExecutionContext c, job_context(*ext, params, std::move(files_params)), "check-supports-file");
  // The last argument is only the type name shown in a conversion error; the template argument
  // decides how the value is read.
  auto call = call_extension_method<bool>(ext, "checkExtensionSupportsFile", one(std::move(c)), "bool");
  co_return co_await std::move(call);
}
}  // namespace supported_files

namespace executables {
Task<Result<models::Executables>> prepare_executables(std::shared_ptr<JsExtension> ext) {
  // No job is involved here, so the context is the instance's base context without file parameters
  // or job parameters added.
  auto call = call_extension_method<models::Executables>(ext, "prepareExecutables", one(ext->base_context()),
                                                         "HashMap<String, ExecutableSpec>");
  co_return co_await std::move(call);
}
}  // namespace executables

namespace stages {
Task<Result<models::Stages>> prepare_stages(std::shared_ptr<JsExtension> ext, models::InputParams params) {
  // Here the job's own file parameters are used, so the context's filesParams and those inside its
  // `params` JSON agree.
  CO_TRY_CTX(models::ExecutionContext c, job_context(*ext, params, params.filesParams), "prepare-stages");
  auto call = call_extension_method<models::Stages>(ext, "prepareStages", one(std::move(c)), "Stages");
  co_return co_await std::move(call);
}
}  // namespace stages

namespace args {
Task<Result<std::vector<std::string>>> make_stage_args(std::shared_ptr<JsExtension> ext, models::Stage stage,
                                                        models::InputParams params,
                                                        std::map<std::string, std::string> files) {
  CO_TRY_CTX(models::ExecutionContext c, job_context(*ext, params, params.filesParams), "make-stage-args");
  // The stage and the files are added after the job context is built, since job_context leaves
  // both as the base context has them.
  c.stage = std::move(stage);
  c.files = std::move(files);
  auto call = call_extension_method<std::vector<std::string>>(ext, "makeStageArgs", one(std::move(c)), "Vec<String>");
  co_return co_await std::move(call);
}
}  // namespace args

namespace metadata {

Task<Result<models::Metadata>> get_metadata(std::shared_ptr<JsExtension> ext) {
  // The empty argument list means that the method is called without a context, and the trace
  // records an empty list of arguments.
  auto call = call_extension_method<models::Metadata>(ext, "extensionMetadata", {}, "Metadata");
  co_return co_await std::move(call);
}

namespace {

// Hyphens may repeat inside a part but not stand at its ends: "a--b" passes, "-a" and "a-" do not.
// The empty test comes first because front() and back() need at least one character.
bool valid_part(std::string_view part) {
  if (part.empty() || part.front() == '-' || part.back() == '-') return false;
  for (char c : part)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// Only the trimmed view is judged and the caller's text is unchanged, so a name with outer white
// space can pass and still hold that space. The 214-byte limit counts the "@" and "/" too.
Result<void> validate_extension_name(std::string_view name) {
  const std::string_view trimmed = utils::trim_unicode_whitespace(name);
  const auto invalid = [] { return fail("extension-name-invalid"); };
  if (trimmed.empty() || trimmed.size() > 214) return invalid();
  if (trimmed.front() == '@') {
    std::string_view rest = trimmed.substr(1);
    size_t slash = rest.find('/');
    // Exactly one slash is required after the "@". For "@a/b", rest is "a/b" and slash is 1,
    // giving the parts "a" and "b"; "@a/b/c" has a second slash at 3 and is refused. "@/b" gets
    // past this test but fails on its empty scope.
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return invalid();
    if (!valid_part(rest.substr(0, slash)) || !valid_part(rest.substr(slash + 1))) return invalid();
    return {};
  }
  if (trimmed.find('/') != std::string_view::npos || !valid_part(trimmed)) return invalid();
  return {};
}

std::string_view media_type_key(mf::MediaType type) {
  switch (type) {
    case mf::MediaType::Video: return "MediaType::Video";
    case mf::MediaType::Image: return "MediaType::Image";
    case mf::MediaType::Gif: return "MediaType::Gif";
    case mf::MediaType::Pdf: return "MediaType::Pdf";
  }
  // Reached only by a value outside the listed cases; it keeps the function returning a valid key
  // for such a value.
  return "MediaType::Video";
}

}  // namespace metadata

namespace callbacks {

namespace {

// Errors leave here without a label; each callback adds its own, such as "on-exit", so that the
// message tells which one was being prepared.
Result<models::ExecutionContext> callback_context(const JsExtension& ext, const models::InputParams& params,
                                                  models::Stage stage, Files files, models::ContextOutput output) {
  models::ExecutionContext c = TRY(job_context(ext, params, params.filesParams));
  c.stage = std::move(stage);
  c.files = std::move(files);
  c.output = std::move(output);
  return c;
}

// The answer to a line, with the percentage held as a 32-bit float refused
// when it is not finite: no trace holding it could be read back.
struct FiniteLineResult {
  // A separate type gives the codec a stricter reader for this call alone, while OnNewLineResult
  // keeps its usual reader, which bounds large percentages instead of refusing them.
  models::OnNewLineResult value;
};

// Looks at the raw members before the normal read, because that read would bound the number and
// hide the overflow. For example, 1e39 fits a double but becomes infinity as a float, so it is an
// error here.
Result<FiniteLineResult> read_finite_line_result(const codec::Input& in) {
  if (in.kind() == codec::Kind::Object) {
    bool progress = false;
    const codec::Value* percentage = nullptr;
    // The members may come in any order, so both are collected before they are judged; if a key is
    // repeated, its last occurrence counts.
    for (const auto& m : in.value().members) {
      if (m.key == "type") progress = m.value->kind == codec::Kind::String && m.value->text == "progress";
      if (m.key == "percentage") percentage = m.value;
    }
    // Only floating-point values of a "progress" answer are tested: 64-bit integers lie well
    // within the float range, and other kinds are left to the normal read below.
    if (progress && percentage && percentage->kind == codec::Kind::Float &&
        !std::isfinite(static_cast<float>(percentage->f)))
      return in.error("percentage is not a finite 32-bit float");
  }
  return FiniteLineResult{TRY(in.as<models::OnNewLineResult>())};
}

// Used when the value is turned into JSON for the trace, which therefore has the same shape as a
// plain OnNewLineResult.
void write_finite_line_result(codec::Writer& w, const FiniteLineResult& r) { codec::write(w, r.value); }

inline auto describe(codec::of<FiniteLineResult>) {
  return codec::custom<FiniteLineResult>(read_finite_line_result, write_finite_line_result);
}

}  // namespace

// Hands several lines to the extension in one visit and returns their answers in order. There may
// be fewer answers than lines, as the visit stops at the first failure; with no lines and a valid
// context the result is empty. Trace events are returned unsent, so the caller has to send them.
Task<std::vector<LineAnswer>> on_new_lines(std::vector<models::ProcessOutput> outputs,
                                           std::shared_ptr<JsExtension> ext, models::Stage stage,
                                           models::InputParams params, Files files) {
  std::vector<LineAnswer> answers;
  // The lines' contexts differ only in the line: the rest is made once.
  Result<models::ExecutionContext> shared =
      callback_context(*ext, params, std::move(stage), std::move(files), models::ContextOutput{});
  if (!shared) {
    // No call was made, so this single answer has no invocation to trace.
    answers.push_back({std::unexpected(std::move(shared).error().context("on-new-line")), std::nullopt});
    co_return answers;
  }
  std::vector<std::vector<models::ExecutionContext>> calls;
  for (auto& output : outputs) {
    // Copied, not moved, because the shared context is needed again for the next line.
    models::ExecutionContext c = *shared;
    c.output = models::ContextOutput{std::move(output)};
    calls.push_back(one(std::move(c)));
  }
  // An "error" answer is read successfully and so does not count as a failed call; this test makes
  // it end the visit as well. If the second of three lines gets one, two answers come back and the
  // third line is not passed on.
  std::function<bool(const FiniteLineResult&)> ends = [](const FiniteLineResult& r) {
    return std::holds_alternative<models::on_new_line::Failed>(r.value);
  };
  auto calling = call_extension_method_each<FiniteLineResult>(ext, "onNewLine", std::move(calls), "OnNewLineResult",
                                                               std::move(ends));
  std::vector<functions::Answer<FiniteLineResult>> each = co_await std::move(calling);
  for (auto& answer : each) {
    LineAnswer& line = answers.emplace_back();
    // Moved over even when the value is an error, since failed calls are traced too.
    line.invocation = std::move(answer.invocation);
    if (answer.value) {
      line.value = std::move(answer.value->value);
    } else {
      line.value = std::unexpected(std::move(answer.value).error());
    }
  }
  co_return answers;
}

Task<Result<models::OnNewLineResult>> on_new_line(models::ProcessOutput output, std::shared_ptr<JsExtension> ext,
                                                  models::Stage stage, models::InputParams params, Files files) {
  std::vector<models::ProcessOutput> outputs;
  outputs.push_back(std::move(output));
  auto handing = on_new_lines(std::move(outputs), ext, std::move(stage), std::move(params), std::move(files));
  std::vector<LineAnswer> answers = co_await std::move(handing);
  // One line always gives an answer, be it a value, a failed call or a context that could not be
  // built, so front() is valid.
  LineAnswer& answer = answers.front();
  // The event is sent before the answer is returned, in the same order as in
  // call_extension_method.
  if (answer.invocation) {
    auto sending = functions::send_trace(ext, std::move(*answer.invocation));
    co_await std::move(sending);
  }
  co_return std::move(answer.value);
}

Task<Result<models::OnExitResult>> on_exit(models::ExitOutput output, std::shared_ptr<JsExtension> ext,
                                           models::Stage stage, models::InputParams params, Files files) {
  CO_TRY_CTX(models::ExecutionContext c,
             callback_context(*ext, params, std::move(stage), std::move(files),
                              models::ContextOutput{std::move(output)}),
             "on-exit");
  // Unlike on_new_lines, this path sends its trace event itself, inside call_extension_method, so
  // the caller has nothing left to send.
  auto call = call_extension_method<models::OnExitResult>(ext, "onExit", one(std::move(c)), "OnExitResult");
  co_return co_await std::move(call);
}

}  // namespace callbacks

namespace variables {
Task<Result<VariableSpecs>> get_variables(std::shared_ptr<JsExtension> ext) {
  // Built from an empty context rather than base_context(), so `variables` reaches the extension
  // as null; only the environment and the user settings are filled in.
  models::ExecutionContext c;
  c.environment = ext->environment();
  c.userSettings = ext->user_settings();
  auto call = call_extension_method<VariableSpecs>(ext, "extensionVariables", one(std::move(c)),
                                                   "HashMap<String, VariableSpec>");
  co_return co_await std::move(call);
}
}  // namespace variables

}  // namespace quenlo::features::ext::jsbridge
