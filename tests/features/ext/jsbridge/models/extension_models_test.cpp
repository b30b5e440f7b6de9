/*
 * Pins the JSON forms of the context and parameters given to an extension and of the line, exit
 * and progress records read back. Values are built by hand and compared with exact text, and the
 * contexts are also read back and compared with the original. Text written directly keeps a fixed
 * field order while nlohmann::json sorts its keys, so the two forms are compared after parsing.
 * Rejected input is checked by its full error message, and the last tests cover how override
 * presets are laid over global ones.
 */
#include "features/ext/jsbridge/models/extension_models.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quenlo::features::ext::jsbridge::models {
namespace {

using nlohmann::json;

ExecutionContext base_context() {
  ExecutionContext c;
  c.environment.osVersion = "6.1.0";
  c.userSettings = {true, false, true};
  return c;
}

TEST(ExecutionContext, ExtensionVariablesContextHasOnlyEnvironmentAndSettings) {
  // Parts that are unset are written as null, not left out, so the set of top-level keys is the
  // same for a sparse context as for a full one.
  EXPECT_EQ(base_context().to_js_text(),
            R"({"variables":null,"environment":{"osName":"linux","osVersion":"6.1.0","osArch":"x86_64",)"
            R"("temporaryDirectory":null,"jobIterationIndex":0},"userSettings":{"hardwareAccelerationEnabled":true,)"
            R"("debugModeEnabled":false,"retryLargerOutputsEnabled":true},"filesParams":null,"params":null,)"
            R"("stage":null,"files":null,"output":null})");
}

TEST(ExecutionContext, JavaScriptAndTraceFormsHoldTheSameContent) {
  ExecutionContext c = base_context();
  c.variables = std::map<std::string, json>{{"token", "abc"}};
  c.environment.temporaryDirectory = "/tmp/t";
  c.environment.jobIterationIndex = 2;
  c.filesParams = FilesParams{"/in.mov", "mov", 12, "/out", "in-small"};
  // The keys go in as z before a and y before b, but the expected text has them sorted at both
  // levels, since nlohmann::json orders its objects by key.
  c.params = json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  c.stage = Stage{"encode", "ffmpeg"};
  c.files = std::map<std::string, std::string>{{"out", "/o.mp4"}};
  // An empty line is a value of its own and must be written as "", not as null.
  c.output = ContextOutput{ProcessOutput{OutputStream::Stderr, ""}};
  const std::string js = c.to_js_text();
  EXPECT_EQ(js,
            R"({"variables":{"token":"abc"},"environment":{"osName":"linux","osVersion":"6.1.0","osArch":"x86_64",)"
            R"("temporaryDirectory":"/tmp/t","jobIterationIndex":2},"userSettings":{"hardwareAccelerationEnabled":true,)"
            R"("debugModeEnabled":false,"retryLargerOutputsEnabled":true},"filesParams":{"inputFilePath":"/in.mov",)"
            R"("inputFileExtension":"mov","inputFileSize":12,"outputDirectory":"/out","outputFileName":"in-small"},)"
            R"("params":{"a":{"b":null,"y":true},"z":1},"stage":{"id":"encode","executableId":"ffmpeg"},)"
            R"("files":{"out":"/o.mp4"},"output":{"type":"stderr","line":""}})");

  const ExecutionContext list[] = {c, base_context()};
  auto trace = ExecutionContext::to_json_value(list);
  ASSERT_TRUE(trace) << trace.error().message();
  ASSERT_EQ(trace->size(), 2u);
  // Comparing parsed values ignores key order, which differs: the text starts with variables, the
  // trace with environment.
  EXPECT_EQ((*trace)[0], json::parse(js));
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*trace)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"environment", "files", "filesParams", "output", "params", "stage",
                                            "userSettings", "variables"}));
  EXPECT_TRUE((*trace)[1]["stage"].is_null());

  auto back = codec::read_json<ExecutionContext>(js);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(ExecutionContext, ExitOutputInTheContext) {
  ExecutionContext c = base_context();
  c.output = ContextOutput{ExitOutput{exit_output::Signal{9}}};
  const std::string js = c.to_js_text();
  EXPECT_NE(js.find(R"("output":{"type":"signal","signal":9})"), std::string::npos);
  auto back = codec::read_json<ExecutionContext>(js);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(OnNewLineResult, ValueRules) {
  struct Case {
    const char* text;
    std::optional<float> percentage;  // for accepted "progress" answers
    const char* message;              // "" when accepted
  };
  // A percentage isn't held to 0..100: 150 and -5 pass as they are. A number beyond the float
  // range is clamped, so 1e300 becomes the largest float and not infinity. Where an error names a
  // column, it is that of the last character of the bad value, counted from 1: the closing quote
  // of "Progress" is column 18.
  const Case cases[] = {
      {R"({"type":"progress","percentage":12})", 12.0f, ""},
      {R"({"type":"progress","percentage":150})", 150.0f, ""},
      {R"({"type":"progress","percentage":-5})", -5.0f, ""},
      {R"({"percentage":33.333332,"type":"progress"})", 100.0f / 3.0f, ""},
      {R"({"type":"progress","percentage":1e300})", std::numeric_limits<float>::max(), ""},
      {R"({"type":"progress","percentage":-1e300})", -std::numeric_limits<float>::max(), ""},
      {R"({"type":"progress"})", std::nullopt, "missing field `percentage`"},
      {R"({"type":"progress","percentage":"5"})", std::nullopt, "invalid type: string \"5\", expected f32"},
      {R"({"type":"Progress","percentage":5})", std::nullopt,
       "unknown variant `Progress`, expected one of `skip`, `progressIndeterminate`, `progress`, `error` at line 1 "
       "column 18"},
      {R"({"type":"skip","line":"x","more":[1]})", std::nullopt, ""},
      {R"({"type":"error"})", std::nullopt, "missing field `error`"},
      {R"({"type":"error","error":"bad input"})", std::nullopt, ""},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum OnNewLineResult at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = codec::read_json<OnNewLineResult>(c.text);
    // A non-empty message marks a case that must be refused. An accepted case without a
    // percentage, such as skip with extra fields, is checked only for being accepted.
    if (*c.message) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.message) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    if (c.percentage) {
      EXPECT_EQ(std::get<on_new_line::Progress>(*r).percentage, *c.percentage) << c.text;
    }
  }
  // 33.333332 is a short decimal that reads back to the same float as 100.0f / 3.0f, which is why
  // the exact comparison in the loop holds too.
  EXPECT_EQ(codec::to_json_text(OnNewLineResult{on_new_line::Progress{100.0f / 3.0f}}),
            R"({"type":"progress","percentage":33.333332})");
  EXPECT_EQ(codec::to_json_text(OnNewLineResult{on_new_line::Skip{}}), R"({"type":"skip"})");
}

TEST(ExitAndLineRecords, ValueRules) {
  // The type tag may follow the other fields: here code comes first.
  EXPECT_EQ(std::get<exit_output::Code>(*codec::read_json<ExitOutput>(R"({"code":-2,"type":"code"})")).code, -2);
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds; it is refused, not wrapped.
  EXPECT_EQ(codec::read_json<ExitOutput>(R"({"type":"code","code":2147483648})").error().message(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(codec::read_json<ExitOutput>(R"({"type":"signal"})").error().message(), "missing field `signal`");
  EXPECT_EQ(codec::read_json<OnExitResult>(R"({"type":"done"})").error().message(),
            "unknown variant `done`, expected `complete` or `error` at line 1 column 14");
  EXPECT_EQ(codec::to_json_text(OnExitResult{on_exit::Failed{"x"}}), R"({"type":"error","error":"x"})");
  auto line = codec::read_json<ProcessOutput>(R"({"line":"","type":"stderr"})");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (ProcessOutput{OutputStream::Stderr, ""}));
  EXPECT_EQ(codec::read_json<ProcessOutput>(R"({"type":"stdin","line":""})").error().message(),
            "unknown variant `stdin`, expected `stdout` or `stderr` at line 1 column 15");
  EXPECT_EQ(codec::to_json_text(ProcessOutput{OutputStream::Stdout, "a\"b"}), R"({"type":"stdout","line":"a\"b"})");
}

TEST(InputParams, MethodAndTraceForms) {
  InputParams p{"job-1",
                FilesParams{"/in.png", "png", 3, "/out", "in"},
                mf::MediaType::Image,
                json{{"quality", {{"type", "high"}}}, {"strip", true}, {"keep", 1}},
                json{{"quality", {{"type", "low"}}}, {"keep", nullptr}}};
  // With true only the merged presets are written: quality low replaces high, strip stays from the
  // global side, and the null override removes keep. With false both sources are written next to
  // the same merged result.
  auto method = p.to_json(true);
  ASSERT_TRUE(method);
  EXPECT_EQ(method->dump(),
            R"({"filesParams":{"inputFileExtension":"png","inputFilePath":"/in.png","inputFileSize":3,)"
            R"("outputDirectory":"/out","outputFileName":"in"},"id":"job-1","mediaType":"image",)"
            R"("presets":{"quality":{"type":"low"},"strip":true}})");
  auto trace = p.to_json(false);
  ASSERT_TRUE(trace);
  EXPECT_EQ((*trace)["presetsGlobal"], p.presetsGlobal);
  EXPECT_EQ((*trace)["presetsOverride"], p.presetsOverride);
  EXPECT_EQ((*trace)["presets"], (*method)["presets"]);
}

TEST(MergeOverride, NullSidesAndPatchRules) {
  EXPECT_EQ(merge_override(nullptr, json{{"a", 1}}), (json{{"a", 1}}));
  // A null override as a whole means no override, whereas a null under a key, as in the next
  // check, removes that key: b goes and its neighbour c stays.
  EXPECT_EQ(merge_override(json{{"a", 1}}, nullptr), (json{{"a", 1}}));
  EXPECT_EQ(merge_override(json{{"a", {{"b", 1}, {"c", 2}}}}, json{{"a", {{"b", nullptr}}}}),
            (json{{"a", {{"c", 2}}}}));
  // An override that isn't an object replaces the base whole, so nothing of a is left.
  EXPECT_EQ(merge_override(json{{"a", 1}}, json::array({1})), json::array({1}));
}

}  // namespace
}  // namespace quenlo::features::ext::jsbridge::models
