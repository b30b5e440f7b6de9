// The extension API over a real QuickJS instance: each method's context and
// result reading, the generic call's error texts and traces, metadata and
// name rules, variables and the REPL evaluation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "features/ext/jsbridge/args.hpp"
#include "features/ext/jsbridge/callbacks.hpp"
#include "features/ext/jsbridge/executables.hpp"
#include "features/ext/jsbridge/functions.hpp"
#include "features/ext/jsbridge/metadata.hpp"
#include "features/ext/jsbridge/repl.hpp"
#include "features/ext/jsbridge/stages.hpp"
#include "features/ext/jsbridge/supported_files.hpp"
#include "features/ext/jsbridge/variables.hpp"
#include "runtime/test_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::ext::jsbridge {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace dt = engine::debug_traces;

// Reads a whole file from the fixture directory into a string. The open isn't checked, so a
// missing file comes back as empty text and shows up only later, when something uses that text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUENLO_JS_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the same job afresh on each call. Several scripted answers compare or echo these values,
// for example the extension `mp4` and the path `/in/a.mp4`, so changing one here changes the
// results those tests expect.
models::InputParams input_params() {
  models::InputParams p;
  p.id = "job-1";
  p.filesParams = {"/in/a.mp4", "mp4", 1234, "/out", "a-small.mp4"};
  p.mediaType = mf::MediaType::Video;
  p.presetsGlobal = nlohmann::json{{"quality", "high"}};
  p.presetsOverride = nullptr;
  return p;
}

// Most tests run in the same order: `load` creates the extension, `answer` stores what a method
// should return, a C++ API call runs that method, and `js` then reads from the script's `seen`
// object what the method was given.
class JsBridgeTest : public ::testing::Test {
 protected:
  // Lets an ordinary test body run a coroutine: the task is moved in and driven to its end on the
  // fixture's runtime before this returns, so pointers handed to the task need to live only as
  // long as the call.
  template <class T>
  T block(Task<T> task) {
    return ::quenlo::runtime::test::block_on(rt_.rt(), std::move(task));
  }

  // Creates an extension named `api`, a name that later appears in expected error texts such as
  // `api.missing`. A failure is recorded without ending the test and gives a null pointer, which
  // is why callers assert on the result before using it. Pass `traced` as true when the test will
  // call `trace()`.
  std::shared_ptr<JsExtension> load(std::string code = fixture("api.js"), bool traced = true,
                                    std::optional<ConsoleSender> console = std::nullopt) {
    JsExtensionParams p;
    p.environment.osVersion = "12";
    p.environment.temporaryDirectory = std::nullopt;
    p.platform_tools = {"quenloPlatform", "console", "sleep", "export default {};"};
    p.limits = {33554432, 262144, 1048576};
    p.console_sender = std::move(console);
    if (traced) {
      // The sending half goes to the extension and the receiving half stays in the fixture. A
      // second traced load would replace the receiver, and batches still queued for the first
      // extension would be lost with it.
      auto [tx, rx] = ::quenlo::runtime::channel<std::vector<dt::InnerEvent>>(16);
      p.trace_sender = std::move(tx);
      traces_.emplace(std::move(rx));
    }
    p.user_settings = {true, false, true};
    p.name = "api";
    p.code = std::move(code);
    // Scripts see this map as `variables` in their context; the line-callback test expects exactly
    // this one entry.
    p.variables = {{"ffmpeg", "/usr/bin/ffmpeg"}};
    auto r = block(JsExtension::create(std::move(p)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().render());
    return r ? *r : nullptr;
  }

  // Sets the answer of a method to the value of a JavaScript expression.
  void answer(const std::shared_ptr<JsExtension>& ext, const std::string& method, const std::string& expr) {
    // The expression is pasted after `=`, so a bare `{...}` is read as an object literal, not a
    // block. The closing `; 0` makes the evaluation yield a plain number in place of the assigned
    // value, which may be a function, a promise or undefined.
    auto r = block(repl::execute_code("answers." + method + " = " + expr + "; 0", ext));
    // A fatal assertion leaves only this helper, not the calling test, which goes on with the
    // previous answer still in place.
    ASSERT_TRUE(r.has_value()) << r.error().render();
  }

  // Folds success and failure into one string so a test can compare either directly. Results
  // arrive as JSON text, so a JavaScript string keeps its quotes: `typeof answers` gives
  // `"object"` with the quotes included.
  std::string js(const std::shared_ptr<JsExtension>& ext, const std::string& code) {
    auto r = block(repl::execute_code(code, ext));
    return r ? *r : "error: " + r.error().render();
  }

  // Wraps the receive in a `Task`, the type `block` takes. The receiver is passed by pointer and
  // must outlive the task.
  static Task<std::optional<std::vector<dt::InnerEvent>>> next(
      ::quenlo::runtime::Receiver<std::vector<dt::InnerEvent>>* rx) {
    co_return co_await rx->recv();
  }
  // Takes the next batch from the channel and expects it to hold exactly one event. Batches come
  // out in order, so a test has to read the trace of one call before it can see that of the next.
  dt::InnerEvent::ExtensionJsMethodInvoked trace() {
    auto batch = block(next(&*traces_));
    EXPECT_TRUE(batch && batch->size() == 1);
    return std::get<dt::InnerEvent::ExtensionJsMethodInvoked>(batch->at(0).value);
  }

  ::quenlo::runtime::test::CurrentRuntime rt_{2};
  // Empty until a traced `load`. Being declared after the runtime, it is destroyed before it.
  std::optional<::quenlo::runtime::Receiver<std::vector<dt::InnerEvent>>> traces_;
};

// ---------------------------------------------------------------- names

struct NameCase {
  // Labels the case; labels are unique within their list and use only letters, digits and
  // underscores, the characters GoogleTest accepts in a parameterized test name.
  const char* name;
  // An owning string, since the length cases build their text at run time.
  std::string text;
  bool valid;
};

class ExtensionNameTest : public ::testing::TestWithParam<NameCase> {};

// Every rejected name must give the same message and a depth of 1, whichever part of the rule it
// broke.
TEST_P(ExtensionNameTest, FollowsTheNameRule) {
  auto r = metadata::validate_extension_name(GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().valid) << GetParam().text;
  if (!r) {
    EXPECT_EQ(r.error().message(), "extension-name-invalid");
    EXPECT_EQ(r.error().depth(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ExtensionNameTest,
    ::testing::Values(NameCase{"plain", "my-extension", true}, NameCase{"with_digit", "ext2", true},
                      NameCase{"double_hyphen", "a--b", true}, NameCase{"digits_only", "123", true},
                      NameCase{"scoped", "@scope/my-extension", true},
                      NameCase{"ascii_space_around", "  my-extension  ", true},
                      NameCase{"unicode_space_around", "\u00A0my-extension\u3000", true},
                      NameCase{"empty", "", false}, NameCase{"spaces_only", "   ", false},
                      NameCase{"longest", std::string(214, 'a'), true},
                      NameCase{"one_too_long", std::string(215, 'a'), false},
                      NameCase{"longest_with_space_around", "  " + std::string(214, 'a') + "\t", true},
                      NameCase{"upper_case", "My-Extension", false}, NameCase{"underscore", "my_extension", false},
                      NameCase{"inner_space", "my extension", false},
                      NameCase{"inner_unicode_space", "my\u00A0extension", false},
                      NameCase{"leading_hyphen", "-abc", false}, NameCase{"trailing_hyphen", "abc-", false},
                      NameCase{"slash_without_scope", "scope/name", false}, NameCase{"scope_only", "@scope", false},
                      NameCase{"scope_and_slash", "@scope/", false}, NameCase{"empty_scope", "@/name", false},
                      NameCase{"two_slashes", "@scope/a/b", false}, NameCase{"two_ats", "@@scope/name", false},
                      NameCase{"non_ascii", "caf\u00e9", false}),
    test_support::CaseName());

// This key carries the enum's name, unlike the lower-case spelling, such as `video`, that scripts
// use in their metadata.
TEST(MediaTypeKey, NamesTheVariant) {
  EXPECT_EQ(metadata::media_type_key(mf::MediaType::Video), "MediaType::Video");
  EXPECT_EQ(metadata::media_type_key(mf::MediaType::Pdf), "MediaType::Pdf");
}

// ---------------------------------------------------------------- line results

struct LineCase {
  const char* name;
  const char* answer;
  std::optional<models::OnNewLineResult> expected;  // nullopt: the call fails
};

// `JsBridgeTest` already derives from `::testing::Test`, so the parameter comes from
// `WithParamInterface`; `TestWithParam` would bring in a second `Test` base.
class OnNewLineTest : public JsBridgeTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(OnNewLineTest, ReadsTheAnswerUnderTheValueRules) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  answer(ext, "onNewLine", GetParam().answer);
  auto r = block(callbacks::on_new_line({models::OutputStream::Stderr, "frame=1"}, ext, {"encode", "ffmpeg"},
                                        input_params(), std::nullopt));
  if (GetParam().expected) {
    ASSERT_TRUE(r.has_value()) << r.error().render();
    EXPECT_EQ(*r, *GetParam().expected);
  } else {
    ASSERT_FALSE(r.has_value()) << GetParam().answer;
    // Only the fixed start of the message is compared, because the detail after the type name
    // differs from one bad answer to the next.
    EXPECT_THAT(r.error().message(), StartsWith("js-context-catch-not-exception e=js-extension onNewLine\n\nCaused by:\n"
                                                "    Error converting from json into type 'OnNewLineResult': "));
  }
}

using models::OnNewLineResult;
namespace nl = models::on_new_line;
// Percentages aren't clamped: 150 and -5 come through unchanged. The limit is what a float can
// hold, about 3.4e38, so 1e39 fails. Promises are awaited and extra keys ignored, but tags are
// case-sensitive, and the text `'5'` isn't turned into a number.
INSTANTIATE_TEST_SUITE_P(
    Answers, OnNewLineTest,
    ::testing::Values(LineCase{"progress", "{type: 'progress', percentage: 12}", OnNewLineResult{nl::Progress{12.0f}}},
                      LineCase{"progress_above_100", "{type: 'progress', percentage: 150}",
                               OnNewLineResult{nl::Progress{150.0f}}},
                      LineCase{"progress_negative", "{type: 'progress', percentage: -5}",
                               OnNewLineResult{nl::Progress{-5.0f}}},
                      LineCase{"promise_of_skip_with_extra_key", "Promise.resolve({type: 'skip', extra: 1})",
                               OnNewLineResult{nl::Skip{}}},
                      LineCase{"progress_indeterminate", "{type: 'progressIndeterminate'}",
                               OnNewLineResult{nl::ProgressIndeterminate{}}},
                      LineCase{"error", "{type: 'error', error: 'bad input'}", OnNewLineResult{nl::Failed{"bad input"}}},
                      LineCase{"progress_without_percentage", "{type: 'progress'}", std::nullopt},
                      LineCase{"percentage_as_text", "{type: 'progress', percentage: '5'}", std::nullopt},
                      LineCase{"tag_in_wrong_case", "{type: 'Progress', percentage: 5}", std::nullopt},
                      LineCase{"error_without_text", "{type: 'error'}", std::nullopt},
                      LineCase{"undefined", "undefined", std::nullopt},
                      LineCase{"percentage_beyond_f32", "{type: 'progress', percentage: 1e39}", std::nullopt}),
    test_support::CaseName());

TEST_F(JsBridgeTest, OnNewLineGetsTheLineStageAndFilesInItsContext) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  answer(ext, "onNewLine", "{type: 'skip'}");
  // The empty line is deliberate input: it must reach the script as an empty string, not be
  // dropped or become null.
  auto r = block(callbacks::on_new_line({models::OutputStream::Stderr, ""}, ext, {"encode", "ffmpeg"}, input_params(),
                                        std::map<std::string, std::string>{{"out", "/tmp/o.mp4"}}));
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(js(ext, "seen.onNewLine.output"), "{\"type\":\"stderr\",\"line\":\"\"}");
  EXPECT_EQ(js(ext, "[seen.onNewLine.stage, seen.onNewLine.files, seen.onNewLine.variables]"),
            "[{\"id\":\"encode\",\"executableId\":\"ffmpeg\"},{\"out\":\"/tmp/o.mp4\"},{\"ffmpeg\":\"/usr/bin/ffmpeg\"}]");
  // The keys are compared as ordered text, here alphabetical. The two preset fields of the C++
  // struct don't appear under their own names; the script sees a single `presets` key.
  EXPECT_EQ(js(ext, "Object.keys(seen.onNewLine.params)"), "[\"filesParams\",\"id\",\"mediaType\",\"presets\"]");
}

TEST_F(JsBridgeTest, OnExitReadsCompleteAndErrorAndSeesTheExit) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  // An answer may be a function, which then receives the call's context. This one serves both
  // calls below: exit code 0 takes the last branch and gives `complete`, while signal 9 gives the
  // text `killed 9`.
  answer(ext, "onExit", "(c) => c.output.type === 'signal' ? {type: 'error', error: 'killed ' + c.output.signal} : {type: 'complete'}");
  auto done = block(callbacks::on_exit(models::exit_output::Code{0}, ext, {"s", "e"}, input_params(), std::nullopt));
  ASSERT_TRUE(done.has_value()) << done.error().render();
  EXPECT_EQ(*done, models::OnExitResult{models::on_exit::Complete{}});
  auto killed = block(callbacks::on_exit(models::exit_output::Signal{9}, ext, {"s", "e"}, input_params(), std::nullopt));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(*killed, models::OnExitResult{models::on_exit::Failed{"killed 9"}});
}

// ---------------------------------------------------------------- files, executables, stages

TEST_F(JsBridgeTest, CheckSupportsFileNeedsABoolean) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  answer(ext, "checkExtensionSupportsFile", "(c) => c.filesParams.inputFileExtension === 'mp4'");
  auto yes = block(supported_files::check_extension_supports_file(ext, input_params(), input_params().filesParams));
  ASSERT_TRUE(yes.has_value()) << yes.error().render();
  EXPECT_TRUE(*yes);
  // The text `'true'` is truthy in JavaScript, yet it must fail: the result is read as a strict
  // boolean, without coercion.
  answer(ext, "checkExtensionSupportsFile", "'true'");
  EXPECT_FALSE(block(supported_files::check_extension_supports_file(ext, input_params(), {})).has_value());
  answer(ext, "checkExtensionSupportsFile", "Promise.resolve(undefined)");
  auto none = block(supported_files::check_extension_supports_file(ext, input_params(), {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message(),
              StartsWith("js-context-catch-not-exception e=js-extension checkExtensionSupportsFile\n\nCaused by:\n    "
                         "Error converting from json into type 'bool': "));
  // Undefined is converted as JSON null, while the message's ending still names the original
  // JavaScript value.
  EXPECT_THAT(none.error().message(), EndsWith(": null, value=Undefined"));
}

TEST_F(JsBridgeTest, PrepareExecutablesReadsTheSpecsWithTheirHealthchecks) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  answer(ext, "prepareExecutables",
         "({ffmpeg: {absolutePath: '/bin/ffmpeg', healthcheck: {exitCode: 0, args: ['-version'], extra: 1}}})");
  auto r = block(executables::prepare_executables(ext));
  ASSERT_TRUE(r.has_value()) << r.error().render();
  // The healthcheck's last field is absent from the answer and reads as nullopt; the unknown key
  // `extra` is ignored.
  EXPECT_EQ(r->at("ffmpeg"), (models::ExecutableSpec{"/bin/ffmpeg", {0, {"-version"}, std::nullopt}}));
  // This method runs without a job, so none of these five context fields has a value. Inside a
  // JSON array, an undefined element is written as null.
  EXPECT_EQ(js(ext, "[seen.prepareExecutables.filesParams, seen.prepareExecutables.params, seen.prepareExecutables.stage,"
                    " seen.prepareExecutables.files, seen.prepareExecutables.output]"),
            "[null,null,null,null,null]");
  // Exit codes must be whole numbers within 32 signed bits: 2147483648 is one more than the
  // largest, 2147483647. The last sample fails because the healthcheck is required.
  for (const char* bad : {"({f: {absolutePath: '/x', healthcheck: {exitCode: 0.5, args: []}}})",
                          "({f: {absolutePath: '/x', healthcheck: {exitCode: 2147483648, args: []}}})",
                          "({f: {absolutePath: '/x'}})"}) {
    answer(ext, "prepareExecutables", bad);
    EXPECT_FALSE(block(executables::prepare_executables(ext)).has_value()) << bad;
  }
}

TEST_F(JsBridgeTest, PrepareStagesAndMakeStageArgs) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  answer(ext, "prepareStages",
         "({stages: [{id: 'one', executableId: 'ffmpeg', note: 'ignored'}], files: {out: {type: 'output', "
         "nameWithExtension: 'a.mp4'}, tmp: {type: 'temporary', nameWithExtension: 'b.log'}}})");
  auto stages = block(stages::prepare_stages(ext, input_params()));
  ASSERT_TRUE(stages.has_value()) << stages.error().render();
  ASSERT_EQ(stages->stages.size(), 1u);
  EXPECT_EQ(stages->stages[0], (models::Stage{"one", "ffmpeg"}));
  EXPECT_EQ(stages->files.at("tmp"), models::StagesFile{models::stages_file::Temporary{"b.log"}});
  // The first sample lacks the file's name and the second uses an unknown file type; one bad file
  // entry fails the whole result.
  for (const char* bad : {"({stages: [], files: {t: {type: 'temporary'}}})",
                          "({stages: [], files: {t: {type: 'final', nameWithExtension: 'x'}}})"}) {
    answer(ext, "prepareStages", bad);
    EXPECT_FALSE(block(stages::prepare_stages(ext, input_params())).has_value()) << bad;
  }

  // Echoing the context shows where each value comes from: the input path from the job,
  // `files.out` from the map passed to the call, and the stage id from the stage argument.
  answer(ext, "makeStageArgs", "(c) => ['-i', c.filesParams.inputFilePath, c.files.out, c.stage.id]");
  auto args = block(args::make_stage_args(ext, {"one", "ffmpeg"}, input_params(), {{"out", "/tmp/a.mp4"}}));
  ASSERT_TRUE(args.has_value()) << args.error().render();
  EXPECT_EQ(*args, (std::vector<std::string>{"-i", "/in/a.mp4", "/tmp/a.mp4", "one"}));
  // A single element that isn't a string fails the whole list; the 5 is neither converted nor
  // skipped.
  answer(ext, "makeStageArgs", "['-i', 5]");
  EXPECT_FALSE(block(args::make_stage_args(ext, {"one", "ffmpeg"}, input_params(), {})).has_value());
}

// ---------------------------------------------------------------- metadata and variables

TEST_F(JsBridgeTest, MetadataIsCalledWithoutArgumentsAndReadStrictly) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  auto m = block(metadata::get_metadata(ext));
  ASSERT_TRUE(m.has_value()) << m.error().render();
  EXPECT_EQ(*m, (models::Metadata{"api", 1, "answers on demand", std::nullopt, mf::MediaType::Video}));
  EXPECT_EQ(js(ext, "seen.metadataArgCount"), "0");
  // Each sample breaks one field: a version given as text, a media type in the wrong case, an
  // unknown media type, and a negative version.
  for (const char* bad : {"({name: 'a', version: '1.0.0', description: 'd', supportedMediaType: 'video'})",
                          "({name: 'a', version: 1, description: 'd', supportedMediaType: 'Video'})",
                          "({name: 'a', version: 1, description: 'd', supportedMediaType: 'audio'})",
                          "({name: 'a', version: -1, description: 'd', supportedMediaType: 'gif'})"}) {
    answer(ext, "extensionMetadata", bad);
    EXPECT_FALSE(block(metadata::get_metadata(ext)).has_value()) << bad;
  }
}

TEST_F(JsBridgeTest, VariablesAreDeclaredWithTheirSpecs) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  answer(ext, "extensionVariables",
         "({key: {type: 'external', format: 'string', description: 'API key'}, ffmpeg: {type: "
         "'embeddedDependencyExecutable', dependencyName: 'ffmpeg', description: 'the encoder'}})");
  auto vars = block(variables::get_variables(ext));
  ASSERT_TRUE(vars.has_value()) << vars.error().render();
  // The null in the middle stands for a field the script left out, so an omitted value is kept as
  // JSON null and isn't an error.
  EXPECT_EQ(vars->at("key"), (VariableSpec{variable_spec::External{VariableFormat::String, nullptr, "API key"}}));
  EXPECT_EQ(vars->at("ffmpeg"),
            (VariableSpec{variable_spec::EmbeddedDependencyExecutable{"ffmpeg", "the encoder"}}));
  // Only environment and user settings reach the method.
  EXPECT_EQ(js(ext, "[seen.extensionVariables.variables, seen.extensionVariables.environment.osVersion, "
                    "seen.extensionVariables.userSettings.hardwareAccelerationEnabled]"),
            "[null,\"12\",true]");
  // Declaring no variables is valid, but it takes an empty object: undefined and an empty array
  // are both refused below.
  answer(ext, "extensionVariables", "{}");
  EXPECT_EQ(block(variables::get_variables(ext)).value().size(), 0u);
  for (const char* bad : {"undefined", "[]", "({k: {type: 'external', description: 'd'}})",
                          "({k: {type: 'external', format: 'number', description: 'd'}})",
                          "({k: {type: 'embeddedDependencyExecutable', description: 'd'}})"}) {
    answer(ext, "extensionVariables", bad);
    EXPECT_FALSE(block(variables::get_variables(ext)).has_value()) << bad;
  }
}

// ---------------------------------------------------------------- the generic call

TEST_F(JsBridgeTest, EachCallIsTracedWithArgumentsAndResult) {
  auto ext = load();
  ASSERT_TRUE(ext);
  ASSERT_TRUE(block(metadata::get_metadata(ext)).has_value());
  auto meta = trace();
  EXPECT_EQ(meta.method, "extensionMetadata");
  EXPECT_TRUE(meta.args.empty());
  auto success = std::get<dt::invocation::Success>(meta.invocation_result);
  EXPECT_EQ(success.return_value["url"], nullptr);
  EXPECT_EQ(success.return_value["supportedMediaType"], "video");

  // Setting an answer leaves no batch of its own in the trace channel, so the next `trace()`
  // returns the `onNewLine` call.
  answer(ext, "onNewLine", "{type: 'progress', percentage: 33.333332}");
  ASSERT_TRUE(block(callbacks::on_new_line({}, ext, {"s", "e"}, input_params(), std::nullopt)).has_value());
  auto line = trace();
  EXPECT_EQ(line.method, "onNewLine");
  // The context is the method's single argument, whereas the metadata call above has an empty
  // argument list.
  ASSERT_EQ(line.args.size(), 1u);
  EXPECT_EQ(line.args[0]["stage"]["id"], "s");
  EXPECT_EQ(std::get<dt::invocation::Success>(line.invocation_result).return_value["type"], "progress");

  // A method that doesn't exist is traced as well, as a failed invocation whose text names the
  // extension and the method looked up.
  ASSERT_FALSE(block(functions::call_extension_method<bool>(ext, "missing", {}, "bool")).has_value());
  auto missing = trace();
  EXPECT_THAT(std::get<dt::invocation::Failed>(missing.invocation_result).error_message,
              StartsWith("js-context-catch-not-exception e=js-get api.missing"));
}

TEST_F(JsBridgeTest, MethodsAreCalledWithThisUndefined) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  EXPECT_EQ(block(functions::call_extension_method<bool>(ext, "readsThis", {}, "bool")), true);
}

// The fraction is cut off, not rounded: 1999 ns gives 1 microsecond, and 2 s plus 999 ns gives
// exactly 2000000.
TEST(Durations, TruncateToWholeMicroseconds) {
  EXPECT_EQ(functions::whole_microseconds(std::chrono::nanoseconds(1999)), 1u);
  EXPECT_EQ(functions::whole_microseconds(std::chrono::seconds(2) + std::chrono::nanoseconds(999)), 2000000u);
}

TEST_F(JsBridgeTest, ConsoleCallsReachTheLogEntryChannel) {
  // One slot is enough for the single entry, which waits there until the test receives it after
  // the evaluation has ended.
  auto [tx, rx] = ::quenlo::runtime::channel<dt::LogEntry>(1);
  auto ext = load(fixture("api.js"), false, std::move(tx));
  ASSERT_TRUE(ext);
  EXPECT_EQ(js(ext, "console.warn('careful', 'now'); 1"), "1");
  // The receiver is a parameter, not a capture: parameters are copied into the coroutine frame,
  // while captures live in the lambda object and can be gone before a suspended coroutine resumes.
  auto entry = block([](::quenlo::runtime::Receiver<dt::LogEntry>* r) -> Task<std::optional<dt::LogEntry>> {
    co_return co_await r->recv();
  }(&rx));
  EXPECT_EQ(entry, (dt::LogEntry{"warn", {"careful", "now"}}));
}

TEST_F(JsBridgeTest, ReplEvaluatesInTheInstanceWithTheExtensionInPlace) {
  auto ext = load(fixture("api.js"), false);
  ASSERT_TRUE(ext);
  EXPECT_EQ(js(ext, "1 + 1"), "2");
  EXPECT_EQ(js(ext, "await Promise.resolve(7)"), "7");
  // The parentheses matter when the code starts with a brace: without them JavaScript would read a
  // block with a label instead of an object.
  EXPECT_EQ(js(ext, "({value: 3})"), "{\"value\":3}");
  // Evaluated code sees the extension's own `answers` object, which is what the `answer` helper
  // relies on.
  EXPECT_EQ(js(ext, "typeof answers"), "\"object\"");
  EXPECT_THAT(js(ext, "1 +"), StartsWith("error: js-context-catch-not-exception e=js-ext-execute-code-catch ext.name=api error="));
}

}  // namespace
}  // namespace quenlo::features::ext::jsbridge
