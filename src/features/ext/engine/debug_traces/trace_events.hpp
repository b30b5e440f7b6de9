/*
 * Defines a closed set of plain value records, one for each kind of trace event, and beside them
 * the descriptions that give the codec their JSON names and field order. InnerEvent wraps a
 * std::variant of those records; its methods hand the variant to the codec, which goes through the
 * description of the alternative held and of the records nested in it. The C++ members and the
 * described fields are separate lists that have to be kept in step by hand. The strings in the
 * descriptions are the stored form, so changing one affects rows that were written before.
 */
#pragma once
// The events of a job's debug trace and the records nested in them. An event
// is written as compact JSON text (the `event` column of a trace row) and read
// back strictly.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/source/source.hpp"

namespace quenlo::features::ext::engine::debug_traces {

// ---------------------------------------------------------------- payload records

// The process of one stage.
struct ExecutionInfo {
  // Kept as its own field; make does not put it into the command line.
  std::string executable_id;
  std::string executable_absolute_path;
  // Keeps the argument boundaries that the command line loses: {"a b"} and {"a", "b"} both end up
  // as "a b" there.
  std::vector<std::string> args;
  // Derived once by make and then stored, so a later change to the path or the arguments does not
  // reach it.
  std::string command_line;

  // The command line is the path, one space and the arguments joined with
  // single spaces, nothing quoted.
  static ExecutionInfo make(std::string executable_id, std::string executable_absolute_path,
                            std::vector<std::string> args);
  // Compares the members one by one, the derived command line included.
  bool operator==(const ExecutionInfo&) const = default;
};
// Being a template lets this function be defined in a header that several sources include without
// breaking the one-definition rule; the descriptions below rely on the same thing.
template <class = void>
auto describe(codec::of<ExecutionInfo>) {
  using E = ExecutionInfo;
  return codec::record("ExecutionInfo", codec::field("executable_id", &E::executable_id),
                       codec::field("executable_absolute_path", &E::executable_absolute_path),
                       codec::field("args", &E::args), codec::field("command_line", &E::command_line));
}

// One console call of the extension.
struct LogEntry {
  // Free text: this type does not limit it to a set of known levels.
  std::string level;
  std::vector<std::string> args;
  bool operator==(const LogEntry&) const = default;
};
template <class = void>
auto describe(codec::of<LogEntry>) {
  // Both members are written under their own C++ names, the level first.
  return codec::record("LogEntry", codec::field("level", &LogEntry::level), codec::field("args", &LogEntry::args));
}

namespace invocation {
// The returned value is raw JSON of any shape. A JSON null is a valid value here and still counts
// as a success.
struct Success {
  nlohmann::json return_value;
  bool operator==(const Success&) const = default;
};
template <class = void>
auto describe(codec::of<Success>) {
  return codec::record("Success", codec::field("return_value", &Success::return_value));
}
// Holds only the message text. The record is described as "Error", so the C++ name does not appear
// in the JSON or in the description.
struct Failed {
  std::string error_message;
  bool operator==(const Failed&) const = default;
};
template <class = void>
auto describe(codec::of<Failed>) {
  return codec::record("Error", codec::field("error_message", &Failed::error_message));
}
}  // namespace invocation

// The outcome of one extension method call.
using JsInvocationResult = std::variant<invocation::Success, invocation::Failed>;
namespace invocation {
// Argument-dependent lookup on a std::variant searches the namespaces of its alternatives, not the
// one where the alias is declared. The description therefore sits in the reopened namespace of
// Success and Failed, where such a lookup finds it.
template <class = void>
auto describe(codec::of<JsInvocationResult>) {
  // The tags are given explicitly in lower case and differ from the record names "Success" and
  // "Error". A failed call thus has the type "error".
  return codec::tagged("type", "JsInvocationResult", codec::variant<Success>("success"),
                       codec::variant<Failed>("error"));
}
}  // namespace invocation

namespace repl {
// The code is kept as the text it came in; nothing here parses or checks it.
struct ExecuteCode {
  std::string code;
  bool operator==(const ExecuteCode&) const = default;
};
template <class = void>
auto describe(codec::of<ExecuteCode>) {
  return codec::record("ExecuteCode", codec::field("code", &ExecuteCode::code));
}
// The output is text already, unlike invocation::Success, which keeps a JSON value.
struct ExecutionSuccess {
  std::string output;
  bool operator==(const ExecutionSuccess&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutionSuccess>) {
  return codec::record("ExecutionSuccess", codec::field("output", &ExecutionSuccess::output));
}
// The key is "error" here, while a failed method call uses "error_message"; the two forms are not
// interchangeable.
struct ExecutionError {
  std::string error;
  bool operator==(const ExecutionError&) const = default;
};
template <class = void>
auto describe(codec::of<ExecutionError>) {
  return codec::record("ExecutionError", codec::field("error", &ExecutionError::error));
}
}  // namespace repl

// The REPL's command.
using Command = std::variant<repl::ExecuteCode>;
// The REPL's outcome (the union "Result" of the trace form).
using ReplResult = std::variant<repl::ExecutionSuccess, repl::ExecutionError>;
namespace repl {
// Placed in repl for the same lookup reason as the description of JsInvocationResult: the
// alternatives live here, the alias does not.
template <class = void>
auto describe(codec::of<Command>) {
  // No explicit tag, so the record's name "ExecuteCode" serves as one. The tag is described even
  // though there is just one alternative, which leaves room for further commands beside it.
  return codec::tagged("type", "Command", codec::variant<ExecuteCode>());
}
template <class = void>
auto describe(codec::of<ReplResult>) {
  // The union is called "Result" here although the C++ alias is ReplResult, and its tags are the
  // record names, "ExecutionSuccess" and "ExecutionError".
  return codec::tagged("type", "Result", codec::variant<ExecutionSuccess>(), codec::variant<ExecutionError>());
}
}  // namespace repl

// The REPL command as the web UI sends it.
Result<Command> deserialize_command_content(const nlohmann::json& value);
// The REPL outcome's JSON form.
std::string serialize_result(const ReplResult& result);

// Why a job was cancelled, with the reasons that led to it.
struct CancelJobReason {
  std::string reason;
  // Both factories leave this empty.
  std::optional<std::string> error;
  // Causes are held by value, so a reason owns its whole tree and cannot contain itself. Repeated
  // use of on_behalf_of nests instead of making a flat list: wrapping "a" in "b" and that in "c"
  // gives c with the cause b, which has the cause a. A vector may name the still incomplete type
  // here, which a plain or optional member could not.
  std::vector<CancelJobReason> causes;

  // A reason with this text, no error and no causes.
  static CancelJobReason make(std::string reason);
  // A new reason made on behalf of `given`, which becomes its last cause.
  static CancelJobReason on_behalf_of(std::string reason, CancelJobReason given);
  // Goes down through the causes, so two reasons are equal only when their whole trees are, with
  // the causes in the same order.
  bool operator==(const CancelJobReason&) const = default;
};
template <class = void>
auto describe(codec::of<CancelJobReason>) {
  using C = CancelJobReason;
  // The causes use this same description again, so the JSON nests as deep as the tree does.
  return codec::record("CancelJobReason", codec::field("reason", &C::reason), codec::field("error", &C::error),
                       codec::field("causes", &C::causes));
}

// ---------------------------------------------------------------- events

using jsbridge::models::ExitOutput;
using jsbridge::models::OnExitResult;
using jsbridge::models::OnNewLineResult;

// One trace event, whichever kind it is. A new kind needs four things together: a nested record
// with operator==, a description of it (unless it has no fields), a place in Variant, and an entry
// at the same place in the description of Variant.
struct InnerEvent {
  // Job events.
  struct FileAdded {
    mf::MediaFileSource source;
    std::optional<mf::CurrentFileParams> file_params_override;
    // An absent override and a present JSON null are two different states in memory, and the
    // comparison tells them apart.
    std::optional<nlohmann::json> presets_override;
    bool operator==(const FileAdded&) const = default;
  };
  // Has no data, but still needs operator==: comparing two std::variant values requires each
  // alternative to be comparable.
  struct JobEnqueued {
    bool operator==(const JobEnqueued&) const = default;
  };
  struct JobCancelled {
    // Carries the whole tree of causes, not just the outermost text.
    CancelJobReason reason;
    bool operator==(const JobCancelled&) const = default;
  };
  struct JobStarted {
    // Raw JSON, so this record sets no shape for the parameters.
    nlohmann::json params;
    bool operator==(const JobStarted&) const = default;
  };
  struct JobUpdated {
    // A full copy of the job and not a difference, so an update can be read without the events
    // before it.
    engine::Job job;
    bool operator==(const JobUpdated&) const = default;
  };
  // Extension calls.
  struct ExtensionJsMethodInvoked {
    std::string method;
    // Each argument is a JSON value of its own, so one call can mix numbers, strings and objects.
    std::vector<nlohmann::json> args;
    // The unit is part of the name, and the name is also the JSON key. Another unit would need
    // another key, or old and new rows would mix two scales.
    std::uint64_t invocation_duration_microseconds = 0;
    // Exactly one of success or failure; the type leaves no room for a call with both or neither.
    JsInvocationResult invocation_result;
    bool operator==(const ExtensionJsMethodInvoked&) const = default;
  };
  // Iterations and stages.
  struct ExtensionTemporaryDirectoryCreated {
    std::string path;
    bool operator==(const ExtensionTemporaryDirectoryCreated&) const = default;
  };
  struct ExtensionOutputFilesPrepared {
    // A std::map goes through its keys in sorted order, so the order in which entries were added
    // leaves no trace here. A key can appear once.
    std::map<std::string, std::string> files;
    bool operator==(const ExtensionOutputFilesPrepared&) const = default;
  };
  struct ExtensionStageStarted {
    JobStage stage;
    bool operator==(const ExtensionStageStarted&) const = default;
  };
  // The first of the stage events with an ExecutionInfo. The line and exit events below each hold
  // their own copy, so a single row tells which process it belongs to, at the cost of repeating
  // the arguments on every line.
  struct ExtensionStageExecutablePrepared {
    JobStage stage;
    ExecutionInfo execution_info;
    bool operator==(const ExtensionStageExecutablePrepared&) const = default;
  };
  struct ExtensionStageProcessStdoutLine {
    JobStage stage;
    ExecutionInfo execution_info;
    std::string line;
    bool operator==(const ExtensionStageProcessStdoutLine&) const = default;
  };
  // Repeats the fields of the plain stdout event and adds what handling the line returned. No id
  // ties the two events together; only their equal contents and their order in the trace do.
  struct ExtensionStageProcessStdoutLineHandlingResult {
    JobStage stage;
    ExecutionInfo execution_info;
    std::string line;
    OnNewLineResult result;
    bool operator==(const ExtensionStageProcessStdoutLineHandlingResult&) const = default;
  };
  struct ExtensionStageProcessStderrLine {
    JobStage stage;
    ExecutionInfo execution_info;
    std::string line;
    bool operator==(const ExtensionStageProcessStderrLine&) const = default;
  };
  // Has the same members as its stdout counterpart but is a separate type, so the variant's tag is
  // what tells the two streams apart.
  struct ExtensionStageProcessStderrLineHandlingResult {
    JobStage stage;
    ExecutionInfo execution_info;
    std::string line;
    OnNewLineResult result;
    bool operator==(const ExtensionStageProcessStderrLineHandlingResult&) const = default;
  };
  struct ExtensionStageProcessExit {
    JobStage stage;
    ExecutionInfo execution_info;
    ExitOutput output;
    bool operator==(const ExtensionStageProcessExit&) const = default;
  };
  // Holds the exit output again beside the result, so the input and the outcome of the handling
  // can be read from one row.
  struct ExtensionStageProcessExitHandlingResult {
    JobStage stage;
    ExecutionInfo execution_info;
    ExitOutput output;
    OnExitResult result;
    bool operator==(const ExtensionStageProcessExitHandlingResult&) const = default;
  };
  struct ExtensionStageFinished {
    JobStage stage;
    // The flag and the optional message are independent members; the type does not tie a failure
    // to a message, so a reader has to handle a failure without one.
    bool is_success = false;
    std::optional<std::string> error_message;
    bool operator==(const ExtensionStageFinished&) const = default;
  };
  // Has the outcome members of ExtensionStageFinished without a stage, since it speaks for the job
  // as a whole.
  struct JobFinished {
    bool is_success = false;
    std::optional<std::string> error_message;
    bool operator==(const JobFinished&) const = default;
  };
  // The larger-output retry.
  struct OutputSizeRetryCandidateMeasured {
    std::uint64_t iteration_index = 0;
    std::string quality;
    // Both sizes are unsigned, so compare them instead of subtracting: an input of 5 and an output
    // of 8 would give a huge number, not -3.
    std::uint64_t input_size = 0;
    std::uint64_t output_size = 0;
    std::uint64_t output_files_count = 0;
    bool retry_enabled = false;
    bool operator==(const OutputSizeRetryCandidateMeasured&) const = default;
  };
  struct OutputSizeRetrySelected {
    std::uint64_t iteration_index = 0;
    // Qualities are plain strings with no order of their own, so the step from one to the next has
    // to be recorded with both ends.
    std::string current_quality;
    std::string next_quality;
    bool operator==(const OutputSizeRetrySelected&) const = default;
  };
  struct OutputSizeRetryUnavailable {
    std::uint64_t iteration_index = 0;
    std::string quality;
    std::string reason;
    bool operator==(const OutputSizeRetryUnavailable&) const = default;
  };
  // Here the rule id is required, while OutputSizeRetryPolicyRuleInvalid allows it to be absent.
  // One input extension stands against a list of output extensions.
  struct OutputSizeRetrySkippedByPolicy {
    std::string rule_id;
    std::string input_extension;
    std::vector<std::string> output_extensions;
    bool operator==(const OutputSizeRetrySkippedByPolicy&) const = default;
  };
  struct OutputSizeRetryPolicyRuleInvalid {
    // Index 0 is a present value, so test whether the optional is set and not whether the number
    // is zero. The index and the id can both be absent; the details text is the one member that is
    // not optional.
    std::optional<std::uint64_t> rule_index;
    std::optional<std::string> rule_id;
    std::string details;
    bool operator==(const OutputSizeRetryPolicyRuleInvalid&) const = default;
  };
  struct OutputSizeRetryCandidateCleaned {
    std::uint64_t iteration_index = 0;
    std::string quality;
    // Just a number; the paths themselves are not kept in the event.
    std::uint64_t paths_count = 0;
    bool operator==(const OutputSizeRetryCandidateCleaned&) const = default;
  };
  struct OutputSizeRetryFailureFallback {
    // Both indexes start at 0, so one left unset looks like a real iteration 0.
    std::uint64_t failed_iteration_index = 0;
    std::uint64_t fallback_iteration_index = 0;
    std::string error_message;
    bool operator==(const OutputSizeRetryFailureFallback&) const = default;
  };
  // The message is required here, unlike the optional one in JobFinished.
  struct JobError {
    std::string error_message;
    bool operator==(const JobError&) const = default;
  };
  struct ExtensionConsoleLog {
    LogEntry entry;
    bool operator==(const ExtensionConsoleLog&) const = default;
  };
  struct ExtensionReplCommand {
    Command command;
    ReplResult result;
    std::uint64_t invocation_duration_microseconds = 0;
    bool operator==(const ExtensionReplCommand&) const = default;
  };

  // In declaration order, which is also the order the reader lists the tags
  // in; each tag is the record's name in its description.
  using Variant = std::variant<FileAdded, JobEnqueued, JobCancelled, JobStarted, JobUpdated, ExtensionJsMethodInvoked,
                               ExtensionTemporaryDirectoryCreated, ExtensionOutputFilesPrepared, ExtensionStageStarted,
                               ExtensionStageExecutablePrepared, ExtensionStageProcessStdoutLine,
                               ExtensionStageProcessStdoutLineHandlingResult, ExtensionStageProcessStderrLine,
                               ExtensionStageProcessStderrLineHandlingResult, ExtensionStageProcessExit,
                               ExtensionStageProcessExitHandlingResult, ExtensionStageFinished, JobFinished,
                               OutputSizeRetryCandidateMeasured, OutputSizeRetrySelected, OutputSizeRetryUnavailable,
                               OutputSizeRetrySkippedByPolicy, OutputSizeRetryPolicyRuleInvalid,
                               OutputSizeRetryCandidateCleaned, OutputSizeRetryFailureFallback, JobError,
                               ExtensionConsoleLog, ExtensionReplCommand>;

  // Holds one alternative at a time; the event's kind is known from this member alone, with no
  // separate field to keep in step.
  Variant value;

  // The variant's name, e.g. "JobFinished".
  std::string_view type_name() const;
  // Appends the event's JSON form to `out`. Cannot fail.
  void to_json_text(std::string& out) const;
  // Reads a stored event; the error's message follows the strict reader's rules.
  static Result<InnerEvent> deserialize_json(std::string_view text);

  // Two events are equal when they hold the same alternative and its members are equal.
  bool operator==(const InnerEvent&) const = default;
};

// Each event's fields in table order; the record's name is the variant's
// name, which the reader's messages use ("struct variant InnerEvent::X").
template <class = void>
auto describe(codec::of<InnerEvent::FileAdded>) {
  using T = InnerEvent::FileAdded;
  // The strings are the JSON keys and the member pointers say where each value lives. Renaming a
  // C++ member leaves the stored form alone; changing a string does not.
  return codec::record("FileAdded", codec::field("source", &T::source),
                       codec::field("file_params_override", &T::file_params_override),
                       codec::field("presets_override", &T::presets_override));
}
// JobEnqueued has no description: an empty variant written as its tag alone.
template <class = void>
auto describe(codec::of<InnerEvent::JobCancelled>) {
  return codec::record("JobCancelled", codec::field("reason", &InnerEvent::JobCancelled::reason));
}
template <class = void>
auto describe(codec::of<InnerEvent::JobStarted>) {
  return codec::record("JobStarted", codec::field("params", &InnerEvent::JobStarted::params));
}
template <class = void>
auto describe(codec::of<InnerEvent::JobUpdated>) {
  return codec::record("JobUpdated", codec::field("job", &InnerEvent::JobUpdated::job));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionJsMethodInvoked>) {
  using T = InnerEvent::ExtensionJsMethodInvoked;
  // The duration comes before the result here, while ExtensionReplCommand has it last; with the
  // declared order used for writing, that shows in the text.
  return codec::record("ExtensionJsMethodInvoked", codec::field("method", &T::method), codec::field("args", &T::args),
                       codec::field("invocation_duration_microseconds", &T::invocation_duration_microseconds),
                       codec::field("invocation_result", &T::invocation_result));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionTemporaryDirectoryCreated>) {
  return codec::record("ExtensionTemporaryDirectoryCreated",
                       codec::field("path", &InnerEvent::ExtensionTemporaryDirectoryCreated::path));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionOutputFilesPrepared>) {
  return codec::record("ExtensionOutputFilesPrepared",
                       codec::field("files", &InnerEvent::ExtensionOutputFilesPrepared::files));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageStarted>) {
  return codec::record("ExtensionStageStarted", codec::field("stage", &InnerEvent::ExtensionStageStarted::stage));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageExecutablePrepared>) {
  using T = InnerEvent::ExtensionStageExecutablePrepared;
  return codec::record("ExtensionStageExecutablePrepared", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageProcessStdoutLine>) {
  using T = InnerEvent::ExtensionStageProcessStdoutLine;
  // The description repeats the fields of ExecutionInfo nowhere: they stay nested under
  // "execution_info".
  return codec::record("ExtensionStageProcessStdoutLine", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("line", &T::line));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageProcessStdoutLineHandlingResult>) {
  using T = InnerEvent::ExtensionStageProcessStdoutLineHandlingResult;
  return codec::record("ExtensionStageProcessStdoutLineHandlingResult", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("line", &T::line),
                       codec::field("result", &T::result));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageProcessStderrLine>) {
  using T = InnerEvent::ExtensionStageProcessStderrLine;
  // Field for field the same as the stdout form, so the name is the only thing that differs. Keep
  // it exact when copying one from the other.
  return codec::record("ExtensionStageProcessStderrLine", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("line", &T::line));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageProcessStderrLineHandlingResult>) {
  using T = InnerEvent::ExtensionStageProcessStderrLineHandlingResult;
  return codec::record("ExtensionStageProcessStderrLineHandlingResult", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("line", &T::line),
                       codec::field("result", &T::result));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageProcessExit>) {
  using T = InnerEvent::ExtensionStageProcessExit;
  // This "output" is an ExitOutput record, whereas the "output" of a REPL success is a plain
  // string.
  return codec::record("ExtensionStageProcessExit", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("output", &T::output));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageProcessExitHandlingResult>) {
  using T = InnerEvent::ExtensionStageProcessExitHandlingResult;
  return codec::record("ExtensionStageProcessExitHandlingResult", codec::field("stage", &T::stage),
                       codec::field("execution_info", &T::execution_info), codec::field("output", &T::output),
                       codec::field("result", &T::result));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionStageFinished>) {
  using T = InnerEvent::ExtensionStageFinished;
  return codec::record("ExtensionStageFinished", codec::field("stage", &T::stage),
                       codec::field("is_success", &T::is_success), codec::field("error_message", &T::error_message));
}
template <class = void>
auto describe(codec::of<InnerEvent::JobFinished>) {
  using T = InnerEvent::JobFinished;
  return codec::record("JobFinished", codec::field("is_success", &T::is_success),
                       codec::field("error_message", &T::error_message));
}
template <class = void>
auto describe(codec::of<InnerEvent::OutputSizeRetryCandidateMeasured>) {
  using T = InnerEvent::OutputSizeRetryCandidateMeasured;
  // Four of these members are std::uint64_t, so the compiler accepts a key paired with the wrong
  // one. Check the pairs by eye when editing.
  return codec::record("OutputSizeRetryCandidateMeasured", codec::field("iteration_index", &T::iteration_index),
                       codec::field("quality", &T::quality), codec::field("input_size", &T::input_size),
                       codec::field("output_size", &T::output_size),
                       codec::field("output_files_count", &T::output_files_count),
                       codec::field("retry_enabled", &T::retry_enabled));
}
template <class = void>
auto describe(codec::of<InnerEvent::OutputSizeRetrySelected>) {
  using T = InnerEvent::OutputSizeRetrySelected;
  // Both qualities are strings; swapping their pointers would still compile and would reverse the
  // recorded step.
  return codec::record("OutputSizeRetrySelected", codec::field("iteration_index", &T::iteration_index),
                       codec::field("current_quality", &T::current_quality),
                       codec::field("next_quality", &T::next_quality));
}
template <class = void>
auto describe(codec::of<InnerEvent::OutputSizeRetryUnavailable>) {
  using T = InnerEvent::OutputSizeRetryUnavailable;
  return codec::record("OutputSizeRetryUnavailable", codec::field("iteration_index", &T::iteration_index),
                       codec::field("quality", &T::quality), codec::field("reason", &T::reason));
}
template <class = void>
auto describe(codec::of<InnerEvent::OutputSizeRetrySkippedByPolicy>) {
  using T = InnerEvent::OutputSizeRetrySkippedByPolicy;
  return codec::record("OutputSizeRetrySkippedByPolicy", codec::field("rule_id", &T::rule_id),
                       codec::field("input_extension", &T::input_extension),
                       codec::field("output_extensions", &T::output_extensions));
}
template <class = void>
auto describe(codec::of<InnerEvent::OutputSizeRetryPolicyRuleInvalid>) {
  using T = InnerEvent::OutputSizeRetryPolicyRuleInvalid;
  return codec::record("OutputSizeRetryPolicyRuleInvalid", codec::field("rule_index", &T::rule_index),
                       codec::field("rule_id", &T::rule_id), codec::field("details", &T::details));
}
template <class = void>
auto describe(codec::of<InnerEvent::OutputSizeRetryCandidateCleaned>) {
  using T = InnerEvent::OutputSizeRetryCandidateCleaned;
  return codec::record("OutputSizeRetryCandidateCleaned", codec::field("iteration_index", &T::iteration_index),
                       codec::field("quality", &T::quality), codec::field("paths_count", &T::paths_count));
}
template <class = void>
auto describe(codec::of<InnerEvent::OutputSizeRetryFailureFallback>) {
  using T = InnerEvent::OutputSizeRetryFailureFallback;
  // The two indexes have the same type as well, so a mix-up would name the fallback as the failed
  // iteration without any compile error.
  return codec::record("OutputSizeRetryFailureFallback",
                       codec::field("failed_iteration_index", &T::failed_iteration_index),
                       codec::field("fallback_iteration_index", &T::fallback_iteration_index),
                       codec::field("error_message", &T::error_message));
}
template <class = void>
auto describe(codec::of<InnerEvent::JobError>) {
  return codec::record("JobError", codec::field("error_message", &InnerEvent::JobError::error_message));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionConsoleLog>) {
  return codec::record("ExtensionConsoleLog", codec::field("entry", &InnerEvent::ExtensionConsoleLog::entry));
}
template <class = void>
auto describe(codec::of<InnerEvent::ExtensionReplCommand>) {
  using T = InnerEvent::ExtensionReplCommand;
  // The command and the result are tagged unions with a "type" of their own. They stay apart from
  // the event's "type" because each is nested under its own key.
  return codec::record("ExtensionReplCommand", codec::field("command", &T::command),
                       codec::field("result", &T::result),
                       codec::field("invocation_duration_microseconds", &T::invocation_duration_microseconds));
}

template <class = void>
auto describe(codec::of<InnerEvent::Variant>) {
  using codec::variant;
  using E = InnerEvent;
  // JobEnqueued needs its tag spelled out because it has no description to take a name from. The
  // entries follow the order of the alternatives in Variant and have to be changed together with
  // it. The tag key is "type", and none of the event records has a field of that name.
  return codec::tagged(
      "type", "InnerEvent", variant<E::FileAdded>(), variant<E::JobEnqueued>("JobEnqueued"), variant<E::JobCancelled>(),
      variant<E::JobStarted>(), variant<E::JobUpdated>(), variant<E::ExtensionJsMethodInvoked>(),
      variant<E::ExtensionTemporaryDirectoryCreated>(), variant<E::ExtensionOutputFilesPrepared>(),
      variant<E::ExtensionStageStarted>(), variant<E::ExtensionStageExecutablePrepared>(),
      variant<E::ExtensionStageProcessStdoutLine>(), variant<E::ExtensionStageProcessStdoutLineHandlingResult>(),
      variant<E::ExtensionStageProcessStderrLine>(), variant<E::ExtensionStageProcessStderrLineHandlingResult>(),
      variant<E::ExtensionStageProcessExit>(), variant<E::ExtensionStageProcessExitHandlingResult>(),
      variant<E::ExtensionStageFinished>(), variant<E::JobFinished>(), variant<E::OutputSizeRetryCandidateMeasured>(),
      variant<E::OutputSizeRetrySelected>(), variant<E::OutputSizeRetryUnavailable>(),
      variant<E::OutputSizeRetrySkippedByPolicy>(), variant<E::OutputSizeRetryPolicyRuleInvalid>(),
      variant<E::OutputSizeRetryCandidateCleaned>(), variant<E::OutputSizeRetryFailureFallback>(),
      variant<E::JobError>(), variant<E::ExtensionConsoleLog>(), variant<E::ExtensionReplCommand>());
}

// The event is described as its variant alone, with no "value" level in between. An InnerEvent
// nested in another record thus has the same form as the text from to_json_text.
template <class = void>
auto describe(codec::of<InnerEvent>) { return codec::transparent(&InnerEvent::value); }

}  // namespace quenlo::features::ext::engine::debug_traces
