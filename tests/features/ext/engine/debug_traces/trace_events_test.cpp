/*
 * Pins down the JSON text of InnerEvent in both directions. A table pairs events with their exact
 * text, and one test writes each event, reads the text back and writes it again, while counting
 * that no variant is left out. Further tests feed the reader hand-written text: forms it must
 * accept although the writer does not produce them, and faulty input whose error message is
 * compared word for word. The last ones cover the nesting limit and the payload helpers that are
 * used without an event around them.
 */
#include "features/ext/engine/debug_traces/trace_events.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quenlo::features::ext::engine::debug_traces {
namespace {

namespace m = jsbridge::models;
using E = InnerEvent;
using nlohmann::json;

const JobStage kStage{"encode", 0, 2, "ext"};
const std::string S = R"({"id":"encode","stageIndex":0,"totalStages":2,"extensionName":"ext"})";
const ExecutionInfo kInfo = ExecutionInfo::make("ffmpeg", "/bin/ffmpeg", {"-i", "a b"});
const std::string I =
    R"({"executable_id":"ffmpeg","executable_absolute_path":"/bin/ffmpeg","args":["-i","a b"],"command_line":"/bin/ffmpeg -i a b"})";

// The writer appends to its argument, so a fresh string is needed to get the event's text alone.
std::string text_of(const InnerEvent& e) {
  std::string out;
  e.to_json_text(out);
  return out;
}

// Turns an unexpected success into the text "<ok>", which equals none of the expected messages.
// The comparison then fails with readable output, and error() is not called on a result that holds
// a value.
std::string read_error(std::string_view text) {
  auto r = InnerEvent::deserialize_json(text);
  return r ? std::string("<ok>") : r.error().message();
}

struct Sample {
  InnerEvent event;
  std::string text;
};

// Builds the table that the round trip test walks through. A new variant of InnerEvent needs at
// least one entry here, or the coverage count in that test fails. Variants with optional members
// or several payload kinds have more than one entry, so that both the null and the filled form are
// seen, as with OutputSizeRetryPolicyRuleInvalid.
std::vector<Sample> samples() {
  // Two of the four settings are filled in below. The others, outputFileName and
  // enableCopyFsMetadata, stay unset and are written as null rather than left out.
  mf::CurrentFileParams params;
  params.outputDirectory = mf::file_params::CustomDirectory{"/out"};
  params.inputFileBehaviour = mf::InputFileBehaviourParams::MoveToTrash;
  // A reason made on behalf of another one keeps that other as its cause. In the text the outer
  // "cancel_busy_job" has a causes array with one element, whose own causes array is empty.
  CancelJobReason reason =
      CancelJobReason::on_behalf_of("cancel_busy_job", CancelJobReason::make("cancel_all_jobs::busy_or_queued"));
  // JobStage::completed supplies the rest of the stage itself: id "completed", index 0 and total
  // 1. The output file's size 7 and the duration 1500 are written as plain numbers.
  Job::Completed completed{"j1", "/in.mov", JobStage::completed("ext"),
                           JobSharedValues{"/in.mov", std::vector<OutputFileInfo>{{"/o.mp4", 7}}}, 1500};
  // The quotes inside the message check that it is escaped. The empty stderr list is written as
  // [], but the missing duration as null, so the two kinds of "nothing" stay apart.
  Job::Error failed{"j1", "/in.mov", "bad \"rate\"", JobErrorKind::InvalidFrameRate, kStage, {"o1"}, {}, std::nullopt};
  return {
      {{E::FileAdded{mf::source::MainWindow{true}, params, json{{"quality", {{"type", "low"}}}}}},
       R"({"type":"FileAdded","source":{"type":"MAIN_WINDOW","alt_pressed":true},"file_params_override":{"outputDirectory":{"type":"custom","directory":"/out"},"outputFileName":null,"inputFileBehaviour":{"type":"moveToTrash"},"enableCopyFsMetadata":null},"presets_override":{"quality":{"type":"low"}}})"},
      {{E::FileAdded{mf::source::ClipboardMonitor{}, std::nullopt, std::nullopt}},
       R"({"type":"FileAdded","source":{"type":"CLIPBOARD_MONITOR"},"file_params_override":null,"presets_override":null})"},
      {{E::JobEnqueued{}}, R"({"type":"JobEnqueued"})"},
      {{E::JobCancelled{reason}},
       R"({"type":"JobCancelled","reason":{"reason":"cancel_busy_job","error":null,"causes":[{"reason":"cancel_all_jobs::busy_or_queued","error":null,"causes":[]}]}})"},
      {{E::JobStarted{json{{"id", "j1"}, {"b", 1.5}, {"a", nullptr}}}},
       R"({"type":"JobStarted","params":{"a":null,"b":1.5,"id":"j1"}})"},
      {{E::JobUpdated{Job{Job::Queued{"j1", "/in.mov"}}}},
       R"({"type":"JobUpdated","job":{"Queued":{"id":"j1","input_file_path":"/in.mov"}}})"},
      {{E::JobUpdated{Job{Job::Pending{"j1", "/in.mov"}}}},
       R"({"type":"JobUpdated","job":{"Pending":{"id":"j1","input_file_path":"/in.mov"}}})"},
      {{E::JobUpdated{Job{Job::Running{"j1", "/in.mov", 100.0f / 3.0f, kStage}}}},
       R"({"type":"JobUpdated","job":{"Running":{"id":"j1","input_file_path":"/in.mov","progress":{"determinate":33.333332},"stage":)" +
           S + "}}}"},
      {{E::JobUpdated{Job{Job::Running{"j1", "/in.mov", Indeterminate{}, kStage}}}},
       R"({"type":"JobUpdated","job":{"Running":{"id":"j1","input_file_path":"/in.mov","progress":"indeterminate","stage":)" +
           S + "}}}"},
      {{E::JobUpdated{Job{completed}}},
       R"({"type":"JobUpdated","job":{"Completed":{"id":"j1","input_file_path":"/in.mov","stage":{"id":"completed","stageIndex":0,"totalStages":1,"extensionName":"ext"},"shared_values":{"input_file_path":"/in.mov","output_files":[{"path":"/o.mp4","size":7}]},"duration_millis":1500}}})"},
      {{E::JobUpdated{Job{Job::Completed{"j1", "/in.mov", kStage, std::nullopt, std::nullopt}}}},
       R"({"type":"JobUpdated","job":{"Completed":{"id":"j1","input_file_path":"/in.mov","stage":)" + S +
           R"(,"shared_values":null,"duration_millis":null}}})"},
      {{E::JobUpdated{Job{failed}}},
       R"({"type":"JobUpdated","job":{"Error":{"id":"j1","input_file_path":"/in.mov","error":"bad \"rate\"","error_kind":{"type":"invalidFrameRate"},"stage":)" +
           S + R"(,"relevant_stdout":["o1"],"relevant_stderr":[],"duration_millis":null}}})"},
      {{E::ExtensionJsMethodInvoked{"prepareStages", {json{{"z", 1}, {"a", {1, 2}}}}, 1234,
                                    invocation::Success{json::array({"x"})}}},
       R"({"type":"ExtensionJsMethodInvoked","method":"prepareStages","args":[{"a":[1,2],"z":1}],"invocation_duration_microseconds":1234,"invocation_result":{"type":"success","return_value":["x"]}})"},
      {{E::ExtensionJsMethodInvoked{"onExit", {}, 0, invocation::Failed{"js-context-catch js-exception=x"}}},
       R"({"type":"ExtensionJsMethodInvoked","method":"onExit","args":[],"invocation_duration_microseconds":0,"invocation_result":{"type":"error","error_message":"js-context-catch js-exception=x"}})"},
      {{E::ExtensionTemporaryDirectoryCreated{"/tmp/j1"}},
       R"({"type":"ExtensionTemporaryDirectoryCreated","path":"/tmp/j1"})"},
      {{E::ExtensionOutputFilesPrepared{{{"out", "/o.mp4"}, {"log", "/l.txt"}}}},
       R"({"type":"ExtensionOutputFilesPrepared","files":{"log":"/l.txt","out":"/o.mp4"}})"},
      {{E::ExtensionOutputFilesPrepared{{}}}, R"({"type":"ExtensionOutputFilesPrepared","files":{}})"},
      {{E::ExtensionStageStarted{kStage}}, R"({"type":"ExtensionStageStarted","stage":)" + S + "}"},
      {{E::ExtensionStageExecutablePrepared{kStage, kInfo}},
       R"({"type":"ExtensionStageExecutablePrepared","stage":)" + S + R"(,"execution_info":)" + I + "}"},
      {{E::ExtensionStageProcessStdoutLine{kStage, kInfo, "frame=1"}},
       R"({"type":"ExtensionStageProcessStdoutLine","stage":)" + S + R"(,"execution_info":)" + I +
           R"(,"line":"frame=1"})"},
      {{E::ExtensionStageProcessStdoutLineHandlingResult{kStage, kInfo, "50%", m::on_new_line::Progress{42.5f}}},
       R"({"type":"ExtensionStageProcessStdoutLineHandlingResult","stage":)" + S + R"(,"execution_info":)" + I +
           R"(,"line":"50%","result":{"type":"progress","percentage":42.5}})"},
      {{E::ExtensionStageProcessStderrLine{kStage, kInfo, ""}},
       R"({"type":"ExtensionStageProcessStderrLine","stage":)" + S + R"(,"execution_info":)" + I + R"(,"line":""})"},
      {{E::ExtensionStageProcessStderrLineHandlingResult{kStage, kInfo, "x", m::on_new_line::ProgressIndeterminate{}}},
       R"({"type":"ExtensionStageProcessStderrLineHandlingResult","stage":)" + S + R"(,"execution_info":)" + I +
           R"(,"line":"x","result":{"type":"progressIndeterminate"}})"},
      {{E::ExtensionStageProcessExit{kStage, kInfo, m::exit_output::Signal{9}}},
       R"({"type":"ExtensionStageProcessExit","stage":)" + S + R"(,"execution_info":)" + I +
           R"(,"output":{"type":"signal","signal":9}})"},
      {{E::ExtensionStageProcessExitHandlingResult{kStage, kInfo, m::exit_output::Code{-1},
                                                   m::on_exit::Failed{"exit 1"}}},
       R"({"type":"ExtensionStageProcessExitHandlingResult","stage":)" + S + R"(,"execution_info":)" + I +
           R"(,"output":{"type":"code","code":-1},"result":{"type":"error","error":"exit 1"}})"},
      {{E::ExtensionStageProcessExitHandlingResult{kStage, kInfo, m::exit_output::Failed{"wait"},
                                                   m::on_exit::Complete{}}},
       R"({"type":"ExtensionStageProcessExitHandlingResult","stage":)" + S + R"(,"execution_info":)" + I +
           R"(,"output":{"type":"error","error":"wait"},"result":{"type":"complete"}})"},
      {{E::ExtensionStageFinished{kStage, false, "stage failed"}},
       R"({"type":"ExtensionStageFinished","stage":)" + S + R"(,"is_success":false,"error_message":"stage failed"})"},
      {{E::JobFinished{true, std::nullopt}}, R"({"type":"JobFinished","is_success":true,"error_message":null})"},
      {{E::OutputSizeRetryCandidateMeasured{0, "high", 100, 18446744073709551615u, 1, true}},
       R"({"type":"OutputSizeRetryCandidateMeasured","iteration_index":0,"quality":"high","input_size":100,"output_size":18446744073709551615,"output_files_count":1,"retry_enabled":true})"},
      {{E::OutputSizeRetrySelected{1, "high", "medium"}},
       R"({"type":"OutputSizeRetrySelected","iteration_index":1,"current_quality":"high","next_quality":"medium"})"},
      {{E::OutputSizeRetryUnavailable{2, "low", "no-valid-next-quality"}},
       R"({"type":"OutputSizeRetryUnavailable","iteration_index":2,"quality":"low","reason":"no-valid-next-quality"})"},
      {{E::OutputSizeRetrySkippedByPolicy{"gif-skip", "gif", {"webp", "gif"}}},
       R"({"type":"OutputSizeRetrySkippedByPolicy","rule_id":"gif-skip","input_extension":"gif","output_extensions":["webp","gif"]})"},
      {{E::OutputSizeRetryPolicyRuleInvalid{std::nullopt, std::nullopt, "not an object"}},
       R"({"type":"OutputSizeRetryPolicyRuleInvalid","rule_index":null,"rule_id":null,"details":"not an object"})"},
      {{E::OutputSizeRetryPolicyRuleInvalid{3, "r", "x"}},
       R"({"type":"OutputSizeRetryPolicyRuleInvalid","rule_index":3,"rule_id":"r","details":"x"})"},
      {{E::OutputSizeRetryCandidateCleaned{1, "high", 2}},
       R"({"type":"OutputSizeRetryCandidateCleaned","iteration_index":1,"quality":"high","paths_count":2})"},
      {{E::OutputSizeRetryFailureFallback{2, 1, "boom"}},
       R"({"type":"OutputSizeRetryFailureFallback","failed_iteration_index":2,"fallback_iteration_index":1,"error_message":"boom"})"},
      {{E::JobError{"q\" \\ \n \x01 é"}}, "{\"type\":\"JobError\",\"error_message\":\"q\\\" \\\\ \\n \\u0001 é\"}"},
      {{E::ExtensionConsoleLog{LogEntry{"warn", {"a", "1"}}}},
       R"({"type":"ExtensionConsoleLog","entry":{"level":"warn","args":["a","1"]}})"},
      {{E::ExtensionReplCommand{repl::ExecuteCode{"1+1"}, repl::ExecutionSuccess{"2"}, 15}},
       R"({"type":"ExtensionReplCommand","command":{"type":"ExecuteCode","code":"1+1"},"result":{"type":"ExecutionSuccess","output":"2"},"invocation_duration_microseconds":15})"},
      {{E::ExtensionReplCommand{repl::ExecuteCode{""}, repl::ExecutionError{"SyntaxError"}, 0}},
       R"({"type":"ExtensionReplCommand","command":{"type":"ExecuteCode","code":""},"result":{"type":"ExecutionError","error":"SyntaxError"},"invocation_duration_microseconds":0})"},
  };
}

TEST(InnerEvent, WriterOutputAndRoundTripForEveryVariant) {
  // Holds the variant indices seen so far. It is a set because several samples share a variant,
  // for instance the JobUpdated ones, which differ in the state of the job.
  std::set<std::size_t> covered;
  for (const auto& s : samples()) {
    covered.insert(s.event.value.index());
    const std::string text = text_of(s.event);
    EXPECT_EQ(text, s.text) << s.event.type_name();
    // What is read back is the writer's own output, so a wrong text shows up in the check above
    // and does not hide whether writer and reader agree with each other. The three checks
    // complement one another: the exact text, an equal event after reading, and the same text
    // after writing again.
    auto back = InnerEvent::deserialize_json(text);
    // Stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(back) << s.event.type_name() << ": " << back.error().message();
    EXPECT_EQ(*back, s.event) << s.event.type_name();
    EXPECT_EQ(text_of(*back), text);
  }
  // Compares against the number of alternatives in the variant type, so the expected count follows
  // the type by itself.
  EXPECT_EQ(covered.size(), std::variant_size_v<InnerEvent::Variant>);
}

TEST(InnerEvent, WriterAppendsToTheCallersBuffer) {
  // Text already in the buffer must survive, so that a caller can build a larger document around
  // the event.
  std::string out = "prefix:";
  InnerEvent{E::JobEnqueued{}}.to_json_text(out);
  EXPECT_EQ(out, R"(prefix:{"type":"JobEnqueued"})");
}

TEST(InnerEvent, ReaderAcceptsAnyOrderUnknownMembersAndAbsentOptionals) {
  // With type at the end, the reader meets the members before it knows which variant they belong
  // to. It has to keep them until the tag is found and interpret them afterwards.
  auto typed_last = InnerEvent::deserialize_json(R"({"error_message":"bad","is_success":false,"type":"JobFinished"})");
  ASSERT_TRUE(typed_last);
  EXPECT_EQ(*typed_last, (InnerEvent{E::JobFinished{false, "bad"}}));
  // Unknown members are skipped before and after the tag, including one with a nested array and
  // object. Writing the event again shows that nothing of them was kept.
  auto enqueued = InnerEvent::deserialize_json(R"({"a":[1,{"b":null}],"type":"JobEnqueued","c":"x"})");
  ASSERT_TRUE(enqueued);
  EXPECT_EQ(text_of(*enqueued), R"({"type":"JobEnqueued"})");
  // Blanks before and a newline after the object are allowed. A missing error_message reads as
  // absent, just as null would; a missing is_success is an error, as ReaderMessages shows.
  auto no_message = InnerEvent::deserialize_json(" {\"type\":\"JobFinished\",\"is_success\":true}\n");
  ASSERT_TRUE(no_message);
  EXPECT_EQ(*no_message, (InnerEvent{E::JobFinished{true, std::nullopt}}));
  // A null presets override reads back as absent.
  auto added = InnerEvent::deserialize_json(R"({"type":"FileAdded","source":{"type":"APP_MENU","x":1}})");
  ASSERT_TRUE(added) << added.error().message();
  // The tolerance for unknown members holds inside nested objects too: x in the source is dropped.
  // The two overrides were absent from the input and come back out as explicit nulls.
  EXPECT_EQ(text_of(*added),
            R"({"type":"FileAdded","source":{"type":"APP_MENU"},"file_params_override":null,"presets_override":null})");
  // A log entry's unknown member is dropped; a success may return null.
  auto log = InnerEvent::deserialize_json(
      R"({"type":"ExtensionConsoleLog","entry":{"time":"12:00","args":[],"level":"log"}})");
  ASSERT_TRUE(log);
  // The input has args before level, and the output has level first, so the order comes from the
  // writer and not from what was read.
  EXPECT_EQ(text_of(*log), R"({"type":"ExtensionConsoleLog","entry":{"level":"log","args":[]}})");
  auto null_return = InnerEvent::deserialize_json(
      R"({"type":"ExtensionJsMethodInvoked","method":"m","args":[],"invocation_duration_microseconds":1,"invocation_result":{"type":"success","return_value":null}})");
  ASSERT_TRUE(null_return) << null_return.error().message();
  const auto& inv = std::get<E::ExtensionJsMethodInvoked>(null_return->value);
  // Null counts as a returned value here. Leaving return_value out altogether is an error,
  // "missing field `return_value`", so the reader must tell a null member from an absent one.
  EXPECT_TRUE(std::get<invocation::Success>(inv.invocation_result).return_value.is_null());
  // Plain records may come as arrays of their values.
  auto arrays = InnerEvent::deserialize_json(
      R"({"type":"ExtensionStageExecutablePrepared","stage":["s",1,2,null],"execution_info":["e","/p",[],"/p "]})");
  ASSERT_TRUE(arrays) << arrays.error().message();
  const auto& prepared = std::get<E::ExtensionStageExecutablePrepared>(arrays->value);
  // Array elements are taken by position: "s" is the id, 1 the index, 2 the total and null the
  // missing extension name. The length must fit exactly; a stage with two elements is refused in
  // ReaderMessages.
  EXPECT_EQ(prepared.stage, (JobStage{"s", 1, 2, std::nullopt}));
  // The command line is the fourth element of the array, "/p " with its trailing space, and that
  // is what make() produces for a path without arguments. The equality therefore needs the space
  // in the input.
  EXPECT_EQ(prepared.execution_info, ExecutionInfo::make("e", "/p", {}));
}

// The message for an unknown type lists the accepted tags in this order, each in backquotes. A
// variant that is added, renamed or moved changes the message, and this text has to follow.
constexpr std::string_view kAllTags =
    "`FileAdded`, `JobEnqueued`, `JobCancelled`, `JobStarted`, `JobUpdated`, `ExtensionJsMethodInvoked`, "
    "`ExtensionTemporaryDirectoryCreated`, `ExtensionOutputFilesPrepared`, `ExtensionStageStarted`, "
    "`ExtensionStageExecutablePrepared`, `ExtensionStageProcessStdoutLine`, "
    "`ExtensionStageProcessStdoutLineHandlingResult`, `ExtensionStageProcessStderrLine`, "
    "`ExtensionStageProcessStderrLineHandlingResult`, `ExtensionStageProcessExit`, "
    "`ExtensionStageProcessExitHandlingResult`, `ExtensionStageFinished`, `JobFinished`, "
    "`OutputSizeRetryCandidateMeasured`, `OutputSizeRetrySelected`, `OutputSizeRetryUnavailable`, "
    "`OutputSizeRetrySkippedByPolicy`, `OutputSizeRetryPolicyRuleInvalid`, `OutputSizeRetryCandidateCleaned`, "
    "`OutputSizeRetryFailureFallback`, `JobError`, `ExtensionConsoleLog`, `ExtensionReplCommand`";

TEST(InnerEvent, ReaderMessages) {
  // The message is compared in full, position included, so changed wording fails as well as a
  // changed verdict.
  struct Case {
    std::string text, message;
  };
  // Errors in the text itself or in the type tag carry a position, and errors in the other members
  // have none. The column is that of the last character read: in {"type":"jobfinished"} the tag's
  // closing quote is character 21, and a missing type is noticed at the closing brace, character
  // 19. Names are case-sensitive, so jobfinished, queued, executeCode and Progress are unknown.
  // For a u64, -1 is an invalid value, but 1.0 is an invalid type. So is 18446744073709551616, one
  // above the maximum, because it is read as a floating point number.
  const Case cases[] = {
      {R"({"type":"jobfinished"})",
       "unknown variant `jobfinished`, expected one of " + std::string(kAllTags) + " at line 1 column 21"},
      {R"({"is_success":true})", "missing field `type` at line 1 column 19"},
      {R"({"type":"JobError","type":"JobError","error_message":"x"})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"("JobEnqueued")",
       "invalid type: string \"JobEnqueued\", expected internally tagged enum InnerEvent at line 1 column 13"},
      {"null", "invalid type: null, expected internally tagged enum InnerEvent at line 1 column 4"},
      {R"({"type":"JobError"})", "missing field `error_message`"},
      {R"({"type":"JobError","error_message":"a","error_message":"b"})", "duplicate field `error_message`"},
      {R"({"type":"JobFinished","is_success":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"JobFinished","error_message":"x"})", "missing field `is_success`"},
      {R"({"type":"JobStarted"})", "missing field `params`"},
      {R"({"type":"OutputSizeRetryCandidateCleaned","iteration_index":-1,"quality":"q","paths_count":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"OutputSizeRetryCandidateCleaned","iteration_index":1.0,"quality":"q","paths_count":1})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"OutputSizeRetryCandidateCleaned","iteration_index":18446744073709551616,"quality":"q","paths_count":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"JobUpdated","job":{"queued":{"id":"j","input_file_path":"/i"}}})",
       "unknown variant `queued`, expected one of `Queued`, `Pending`, `Running`, `Completed`, `Error`"},
      {R"({"type":"JobUpdated","job":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"JobUpdated","job":{"Error":{"id":"j","input_file_path":"/i","error":"e","stage":["s",0,0,null],"relevant_stdout":[]}}})",
       "missing field `relevant_stderr`"},
      {R"({"type":"JobUpdated","job":{"Running":{"id":"j","input_file_path":"/i","progress":{"determinate":null},"stage":["s",0,0,null]}}})",
       "invalid type: null, expected f32"},
      {R"({"type":"ExtensionStageStarted","stage":{"id":"s","totalStages":1}})", "missing field `stageIndex`"},
      {R"({"type":"ExtensionStageStarted","stage":["s",1]})",
       "invalid length 2, expected struct JobStage with 4 elements"},
      {R"({"type":"ExtensionStageStarted","stage":"s"})", "invalid type: string \"s\", expected struct JobStage"},
      {R"({"type":"ExtensionReplCommand","command":{"type":"ExecuteCode","code":"1"},"result":{"type":"ExecutionSuccess","output":1},"invocation_duration_microseconds":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"ExtensionReplCommand","command":{"type":"executeCode","code":"1"},"result":{"type":"ExecutionSuccess","output":"1"},"invocation_duration_microseconds":1})",
       "unknown variant `executeCode`, expected `ExecuteCode`"},
      {R"({"type":"ExtensionJsMethodInvoked","method":"m","args":[],"invocation_duration_microseconds":1,"invocation_result":{"type":"success"}})",
       "missing field `return_value`"},
      {R"({"type":"ExtensionStageProcessStdoutLineHandlingResult","stage":["s",0,0,null],"execution_info":["e","/p",[],"/p "],"line":"l","result":{"type":"Progress","percentage":5}})",
       "unknown variant `Progress`, expected one of `skip`, `progressIndeterminate`, `progress`, `error`"},
      {R"({"type":"FileAdded","source":{"type":"MAIN_WINDOW"}})", "missing field `alt_pressed`"},
      {R"({"type":"JobError","error_message":"x"} x)", "trailing characters at line 1 column 41"},
      {R"({"type":"JobError","error_message":"x")", "EOF while parsing an object at line 1 column 38"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the input is printed with it because
  // the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(InnerEvent, NestingLimitCountsTheEventsOwnObject) {
  // The event's object plus 126 arrays is 127 open containers: readable.
  const auto with_depth = [](int arrays) {
    // Puts the given number of empty arrays inside one another as the params value. JobStarted
    // suits this because its params may be free-form JSON, so the depth is the sole thing that can
    // be refused.
    return R"({"type":"JobStarted","params":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  auto ok = InnerEvent::deserialize_json(with_depth(126));
  ASSERT_TRUE(ok) << ok.error().message();
  // The writer must also cope with the deepest input that the reader accepts.
  EXPECT_EQ(text_of(*ok), with_depth(126));
  // One array more makes 128 open containers. The text before the first bracket is 30 characters
  // long, so the 127th opening bracket is character 157: the error is raised on the bracket that
  // goes too deep, not at the end of the input.
  EXPECT_EQ(read_error(with_depth(127)), "recursion limit exceeded at line 1 column 157");
}

TEST(Payload, ExecutionInfoCommandLine) {
  // Without arguments the separating space still follows the path. Stored texts contain it, so
  // trimming it would change both the written form and the equality with events read back.
  EXPECT_EQ(ExecutionInfo::make("e", "/bin/x", {}).command_line, "/bin/x ");
  const auto spaced = ExecutionInfo::make("e", "/bin/x", {"a b", "c"});
  // Two arguments remain two here, although the command line below reads as if there were three.
  // The line is meant for display, since the argument boundaries cannot be recovered from it.
  EXPECT_EQ(spaced.args.size(), 2u);
  EXPECT_EQ(spaced.command_line, "/bin/x a b c");
}

TEST(Payload, ReplCommandAndResultOnTheirOwn) {
  // Takes JSON that is already parsed, not text, so its errors have no line and column, as the
  // missing code member shows below.
  auto cmd = deserialize_command_content(json{{"code", "1+1"}, {"type", "ExecuteCode"}});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(std::get<repl::ExecuteCode>(*cmd).code, "1+1");
  EXPECT_EQ(deserialize_command_content(json{{"type", "ExecuteCode"}}).error().message(), "missing field `code`");
  // Gives the text directly, with the same type tag and member order that the result has inside an
  // ExtensionReplCommand event.
  EXPECT_EQ(serialize_result(repl::ExecutionError{"e"}), R"({"type":"ExecutionError","error":"e"})");
}

}  // namespace
}  // namespace quenlo::features::ext::engine::debug_traces
