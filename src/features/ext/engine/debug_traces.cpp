/*
 * Maps the events of a job's debug trace to JSON and back. Each event with fields has a describe
 * overload that pairs its JSON keys with its members, and kTags gives each variant alternative its
 * tag by position. The describe overload for the whole variant joins the two, and the read and
 * write functions of InnerEvent all go through it, so both directions share one table. A new event
 * therefore needs its alternative, its tag at the same position and, if it has fields, its own
 * describe above the variant's. The helpers at the end build payload values and convert the
 * content of commands and results.
 */
#include "features/ext/engine/debug_traces.hpp"

namespace quenlo::features::ext::engine::debug_traces {

// Each event's fields in table order; the record's name is the variant's
// name, which the reader's messages use ("struct variant InnerEvent::X").
using E = InnerEvent;

auto describe(codec::of<E::FileAdded>) {
  using T = E::FileAdded;
  // The quoted names are the JSON keys and end up in stored rows. A member can be renamed freely,
  // but a changed key no longer matches the rows already written.
  return codec::record("FileAdded", codec::field("source", &T::source),
                       codec::field("file_params_override", &T::file_params_override),
                       codec::field("presets_override", &T::presets_override));
}
// JobEnqueued has no description: an empty variant written as its tag alone.
auto describe(codec::of<E::JobCancelled>) {
  // The reason may carry further reasons in its causes, so one trace can hold a whole chain of
  // cancellations.
  return codec::record("JobCancelled", codec::field("reason", &E::JobCancelled::reason));
}
auto describe(codec::of<E::JobStarted>) {
  return codec::record("JobStarted", codec::field("params", &E::JobStarted::params));
}
auto describe(codec::of<E::JobUpdated>) { return codec::record("JobUpdated", codec::field("job", &E::JobUpdated::job)); }
auto describe(codec::of<E::ExtensionJsMethodInvoked>) {
  using T = E::ExtensionJsMethodInvoked;
  // The duration is in microseconds, as the key says; it and the result are known only once the
  // call is over, so one trace covers the whole call.
  return codec::record("ExtensionJsMethodInvoked", codec::field("method", &T::method), codec::field("args", &T::args),
                       codec::field("invocation_duration_microseconds", &T::invocation_duration_microseconds),
                       codec::field("invocation_result", &T::invocation_result));
}
auto describe(codec::of<E::ExtensionTemporaryDirectoryCreated>) {
  return codec::record("ExtensionTemporaryDirectoryCreated",
                       codec::field("path", &E::ExtensionTemporaryDirectoryCreated::path));
}
auto describe(codec::of<E::ExtensionOutputFilesPrepared>) {
  return codec::record("ExtensionOutputFilesPrepared", codec::field("files", &E::ExtensionOutputFilesPrepared::files));
}
auto describe(codec::of<E::ExtensionStageStarted>) {
  return codec::record("ExtensionStageStarted", codec::field("stage", &E::ExtensionStageStarted::stage));
}
auto describe(codec::of<E::ExtensionStageExecutablePrepared>) {
  using T = E::ExtensionStageExecutablePrepared;
  return codec::record("ExtensionStageExecutablePrepared", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info));
}
auto describe(codec::of<E::ExtensionStageProcessStdoutLine>) {
  using T = E::ExtensionStageProcessStdoutLine;
  return codec::record("ExtensionStageProcessStdoutLine", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("line", &T::line));
}
auto describe(codec::of<E::ExtensionStageProcessStdoutLineHandlingResult>) {
  using T = E::ExtensionStageProcessStdoutLineHandlingResult;
  // Repeats the stage, execution_info and line of ExtensionStageProcessStdoutLine and adds the
  // result, so this trace can be read without finding the other one. Its tag also begins with the
  // other's tag, so a type filter that matches by prefix and names the shorter one selects both.
  return codec::record("ExtensionStageProcessStdoutLineHandlingResult", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("line", &T::line),
                       codec::field("result", &T::result));
}
auto describe(codec::of<E::ExtensionStageProcessStderrLine>) {
  using T = E::ExtensionStageProcessStderrLine;
  return codec::record("ExtensionStageProcessStderrLine", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("line", &T::line));
}
auto describe(codec::of<E::ExtensionStageProcessStderrLineHandlingResult>) {
  using T = E::ExtensionStageProcessStderrLineHandlingResult;
  // Built like the stdout pair; only the tag tells the two streams apart, as the fields are the
  // same.
  return codec::record("ExtensionStageProcessStderrLineHandlingResult", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("line", &T::line),
                       codec::field("result", &T::result));
}
auto describe(codec::of<E::ExtensionStageProcessExit>) {
  using T = E::ExtensionStageProcessExit;
  return codec::record("ExtensionStageProcessExit", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("output", &T::output));
}
auto describe(codec::of<E::ExtensionStageProcessExitHandlingResult>) {
  using T = E::ExtensionStageProcessExitHandlingResult;
  // Repeats the output of ExtensionStageProcessExit next to the result of handling it, as the line
  // events do with their line.
  return codec::record("ExtensionStageProcessExitHandlingResult", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("output", &T::output),
                       codec::field("result", &T::result));
}
auto describe(codec::of<E::ExtensionStageFinished>) {
  using T = E::ExtensionStageFinished;
  // Same outcome fields as JobFinished, plus the stage, since a success or failure here concerns
  // that stage alone.
  return codec::record("ExtensionStageFinished", codec::field("stage", &T::stage),
                       codec::field("is_success", &T::is_success), codec::field("error_message", &T::error_message));
}
auto describe(codec::of<E::JobFinished>) {
  using T = E::JobFinished;
  return codec::record("JobFinished", codec::field("is_success", &T::is_success),
                       codec::field("error_message", &T::error_message));
}
auto describe(codec::of<E::OutputSizeRetryCandidateMeasured>) {
  using T = E::OutputSizeRetryCandidateMeasured;
  // The iteration_index links this measurement to the selected, unavailable and cleaned events of
  // the same iteration, which carry the same key.
  return codec::record("OutputSizeRetryCandidateMeasured", codec::field("iteration_index", &T::iteration_index),
                       codec::field("quality", &T::quality), codec::field("input_size", &T::input_size),
                       codec::field("output_size", &T::output_size),
                       codec::field("output_files_count", &T::output_files_count),
                       codec::field("retry_enabled", &T::retry_enabled));
}
auto describe(codec::of<E::OutputSizeRetrySelected>) {
  using T = E::OutputSizeRetrySelected;
  // Both qualities are kept, so the step from one to the next can be read from this trace alone.
  return codec::record("OutputSizeRetrySelected", codec::field("iteration_index", &T::iteration_index),
                       codec::field("current_quality", &T::current_quality),
                       codec::field("next_quality", &T::next_quality));
}
auto describe(codec::of<E::OutputSizeRetryUnavailable>) {
  using T = E::OutputSizeRetryUnavailable;
  return codec::record("OutputSizeRetryUnavailable", codec::field("iteration_index", &T::iteration_index),
                       codec::field("quality", &T::quality), codec::field("reason", &T::reason));
}
auto describe(codec::of<E::OutputSizeRetrySkippedByPolicy>) {
  using T = E::OutputSizeRetrySkippedByPolicy;
  // Identified by rule_id and the file extensions; there is no iteration_index, unlike in the
  // measured and selected events.
  return codec::record("OutputSizeRetrySkippedByPolicy", codec::field("rule_id", &T::rule_id),
                       codec::field("input_extension", &T::input_extension),
                       codec::field("output_extensions", &T::output_extensions));
}
auto describe(codec::of<E::OutputSizeRetryPolicyRuleInvalid>) {
  using T = E::OutputSizeRetryPolicyRuleInvalid;
  // Holds the rule's index as well as its rule_id, while the skipped event has the rule_id alone.
  return codec::record("OutputSizeRetryPolicyRuleInvalid", codec::field("rule_index", &T::rule_index),
                       codec::field("rule_id", &T::rule_id), codec::field("details", &T::details));
}
auto describe(codec::of<E::OutputSizeRetryCandidateCleaned>) {
  using T = E::OutputSizeRetryCandidateCleaned;
  return codec::record("OutputSizeRetryCandidateCleaned", codec::field("iteration_index", &T::iteration_index),
                       codec::field("quality", &T::quality), codec::field("paths_count", &T::paths_count));
}
auto describe(codec::of<E::OutputSizeRetryFailureFallback>) {
  using T = E::OutputSizeRetryFailureFallback;
  // Two indexes are needed here: the iteration that failed and the one fallen back to.
  return codec::record("OutputSizeRetryFailureFallback",
                       codec::field("failed_iteration_index", &T::failed_iteration_index),
                       codec::field("fallback_iteration_index", &T::fallback_iteration_index),
                       codec::field("error_message", &T::error_message));
}
auto describe(codec::of<E::JobError>) {
  return codec::record("JobError", codec::field("error_message", &E::JobError::error_message));
}
auto describe(codec::of<E::ExtensionConsoleLog>) {
  return codec::record("ExtensionConsoleLog", codec::field("entry", &E::ExtensionConsoleLog::entry));
}
auto describe(codec::of<E::ExtensionReplCommand>) {
  using T = E::ExtensionReplCommand;
  // The result comes before the duration, the reverse of ExtensionJsMethodInvoked. Events are
  // written in declared order, so swapping these fields would change the text of new rows.
  return codec::record("ExtensionReplCommand", codec::field("command", &T::command),
                       codec::field("result", &T::result),
                       codec::field("invocation_duration_microseconds", &T::invocation_duration_microseconds));
}

namespace {
// The 28 tags, in declaration order.
constexpr std::array<std::string_view, 28> kTags{
    "FileAdded",
    "JobEnqueued",
    "JobCancelled",
    "JobStarted",
    "JobUpdated",
    "ExtensionJsMethodInvoked",
    "ExtensionTemporaryDirectoryCreated",
    "ExtensionOutputFilesPrepared",
    "ExtensionStageStarted",
    "ExtensionStageExecutablePrepared",
    "ExtensionStageProcessStdoutLine",
    "ExtensionStageProcessStdoutLineHandlingResult",
    "ExtensionStageProcessStderrLine",
    "ExtensionStageProcessStderrLineHandlingResult",
    "ExtensionStageProcessExit",
    "ExtensionStageProcessExitHandlingResult",
    "ExtensionStageFinished",
    "JobFinished",
    "OutputSizeRetryCandidateMeasured",
    "OutputSizeRetrySelected",
    "OutputSizeRetryUnavailable",
    "OutputSizeRetrySkippedByPolicy",
    "OutputSizeRetryPolicyRuleInvalid",
    "OutputSizeRetryCandidateCleaned",
    "OutputSizeRetryFailureFallback",
    "JobError",
    "ExtensionConsoleLog",
    "ExtensionReplCommand",
};
// Compares the counts only, so the order must be kept by hand: with two tags swapped this still
// compiles, but both events would be written and read under the wrong names.
static_assert(kTags.size() == std::variant_size_v<E::Variant>);
}  // namespace

auto describe(codec::of<E::Variant>) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return codec::tagged("type", "InnerEvent", codec::variant<std::variant_alternative_t<I, E::Variant>>(kTags[I])...);
  }(std::make_index_sequence<kTags.size()>{});
}

// Reads the bare variant and wraps it; a failed read is returned to the caller through TRY.
quenlo::Result<InnerEvent> read_inner_event(const codec::Input& in) { return InnerEvent{TRY(in.as<E::Variant>())}; }

// Writes the held variant without a wrapper around it, which is the form read_inner_event expects.
void write_inner_event(codec::Writer& w, const InnerEvent& event) { codec::write(w, event.value); }

// For a JobStarted event the index is 3 and kTags[3] is "JobStarted". The variant must hold a
// value, since a valueless one has an index far outside the array.
std::string_view InnerEvent::type_name() const { return kTags[value.index()]; }

void InnerEvent::to_json_text(std::string& out) const {
  // The text is complete before `out` is touched, so an exception while writing the event leaves
  // `out` as it was.
  std::string text = codec::to_json_text(value, codec::Order::Declared);
  // An empty `out` takes over the buffer without a copy; otherwise the text is appended and what
  // was there stays.
  if (out.empty()) out = std::move(text);
  else out += text;
}

quenlo::Result<InnerEvent> InnerEvent::deserialize_json(std::string_view text) {
  // Reverses to_json_text, provided the text holds one event and nothing that was in `out` before
  // it.
  return InnerEvent{TRY(codec::read_json<Variant>(text))};
}

// ---------------------------------------------------------------- payload helpers

ExecutionInfo ExecutionInfo::make(std::string executable_id, std::string executable_absolute_path,
                                  std::vector<std::string> args) {
  // The space after the path is added even without arguments, so "/bin/tool" alone gives
  // "/bin/tool " with a trailing space.
  std::string command_line = executable_absolute_path + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The first argument already has the space after the path, so only later ones add their own.
    // Nothing is quoted: "-i" and "a b" give "/bin/tool -i a b", and only `args` still shows where
    // each argument ends.
    if (i > 0) command_line += ' ';
    command_line += args[i];
  }
  // The path and the arguments are moved out only here, after the command line has been built from
  // them.
  return {std::move(executable_id), std::move(executable_absolute_path), std::move(args), std::move(command_line)};
}

// A reason with nothing behind it: the optional is empty and there are no causes.
CancelJobReason CancelJobReason::make(std::string reason) { return {std::move(reason), std::nullopt, {}}; }

CancelJobReason CancelJobReason::on_behalf_of(std::string reason, CancelJobReason given) {
  CancelJobReason r = make(std::move(reason));
  // The given reason is nested whole, with its own causes. If B already has cause C, then A on
  // behalf of B holds B, and B still holds C.
  r.causes.push_back(std::move(given));
  return r;
}

// Takes JSON that is already parsed, unlike deserialize_json, which starts from text.
quenlo::Result<Command> deserialize_command_content(const nlohmann::json& value) {
  return codec::read_value<Command>(value);
}

// Result is this namespace's own type here, not the fallible quenlo::Result. No order is passed,
// so the codec's default applies, whereas events ask for the declared order.
std::string serialize_result(const Result& result) { return codec::to_json_text(result); }

}  // namespace quenlo::features::ext::engine::debug_traces
