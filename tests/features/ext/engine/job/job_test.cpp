/*
 * Pins down three behaviours of the job model: which differences between two jobs Job::eq counts
 * as a change, the stages made by JobStage's factory functions, and how JobErrorKind is named,
 * written and read as JSON. The equality test builds its jobs from two small helpers and variants
 * of shared base values, then compares both orders of a pair. The other tests compare exact text,
 * so a renamed key, a reordered field or an added variant shows up here.
 */
#include "features/ext/engine/job/job.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quenlo::features::ext::engine {
namespace {

// Passing std::nullopt gives a stage without a name, which the cases below tell apart from a stage
// with an empty name.
JobStage stage(std::optional<std::string> name = "ext") { return {"encode", 1, 2, std::move(name)}; }

Job running(float p) { return {Job::Running{"j", "/in.mp4", p, stage()}}; }

TEST(JobEq, ChangeDetection) {
  struct Case {
    const char* what;
    Job a, b;
    bool equal;
  };
  const Job::Error err{"j", "/in", "boom", JobErrorKind::InvalidFrameRate, stage(), {"o"}, {"e"}, 5};
  // Differs from err in the captured lines and the duration, so an equal result shows that neither
  // takes part in the comparison.
  Job::Error err_other_lines = err;
  err_other_lines.relevant_stdout = {"x", "y"};
  err_other_lines.relevant_stderr = {};
  err_other_lines.duration_millis = std::nullopt;
  Job::Error err_other_kind = err;
  err_other_kind.error_kind = std::nullopt;
  const JobSharedValues shared{"/in", std::vector<OutputFileInfo>{{"/out", 10}}};
  // Same path but 11 bytes instead of 10: the size on its own has to make two completed jobs
  // unequal.
  JobSharedValues shared_size = shared;
  (*shared_size.output_files)[0].size = 11;
  JobSharedValues shared_none = shared;
  shared_none.output_files = std::nullopt;

  // Equality is not reflexive: two Queued jobs with the same content still count as different.
  // Progress has a tolerance: 41.995 against 42.0 is about 0.005 apart and equal, 41.98 is about
  // 0.02 apart and a change.
  const Case cases[] = {
      {"queued never equal", {Job::Queued{"j", "/in"}}, {Job::Queued{"j", "/in"}}, false},
      {"pending same", {Job::Pending{"j", "/in"}}, {Job::Pending{"j", "/in"}}, true},
      {"pending other path", {Job::Pending{"j", "/in"}}, {Job::Pending{"j", "/other"}}, false},
      {"other state", {Job::Pending{"j", "/in"}}, {Job::Queued{"j", "/in"}}, false},
      {"progress within 0.01", running(41.995f), running(42.0f), true},
      {"progress beyond 0.01", running(41.98f), running(42.0f), false},
      {"indeterminate both", {Job::Running{"j", "/in.mp4", Indeterminate{}, stage()}},
       {Job::Running{"j", "/in.mp4", Indeterminate{}, stage()}}, true},
      {"indeterminate vs determinate", {Job::Running{"j", "/in.mp4", Indeterminate{}, stage()}}, running(0), false},
      {"stage name absent vs empty", {Job::Running{"j", "/in.mp4", 1.0f, stage(std::nullopt)}},
       {Job::Running{"j", "/in.mp4", 1.0f, stage("")}}, false},
      {"completed duration ignored", {Job::Completed{"j", "/in", stage(), shared, 1}},
       {Job::Completed{"j", "/in", stage(), shared, 99}}, true},
      {"completed output size", {Job::Completed{"j", "/in", stage(), shared, 1}},
       {Job::Completed{"j", "/in", stage(), shared_size, 1}}, false},
      {"completed outputs absent", {Job::Completed{"j", "/in", stage(), shared, 1}},
       {Job::Completed{"j", "/in", stage(), shared_none, 1}}, false},
      {"completed shared absent", {Job::Completed{"j", "/in", stage(), std::nullopt, 1}},
       {Job::Completed{"j", "/in", stage(), shared, 1}}, false},
      {"error lines ignored", {err}, {err_other_lines}, true},
      {"error kind compared", {err}, {err_other_kind}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Job::eq(c.a, c.b), c.equal) << c.what;
    // The swapped call shows that the result does not depend on which job comes first.
    EXPECT_EQ(Job::eq(c.b, c.a), c.equal) << c.what;
  }
}

TEST(JobStage, EngineStagesAndJsonValue) {
  EXPECT_EQ(JobStage::preflight(), (JobStage{"preflight", 0, 0, std::nullopt}));
  EXPECT_EQ(JobStage::output_path_preflight(3, "x"), (JobStage{"output_path_preflight", 0, 3, "x"}));
  EXPECT_EQ(JobStage::output_size_check("x"), (JobStage{"output_size_check", 0, 0, "x"}));
  EXPECT_EQ(JobStage::completed("x"), (JobStage{"completed", 0, 1, "x"}));
  EXPECT_EQ(JobStage::error_without_stage(), (JobStage{"ext-engine-error-without-stage", 0, 0, std::nullopt}));
  auto v = JobStage::to_json_value(JobStage::preflight());
  ASSERT_TRUE(v);
  // A missing name is written as null, not left out. The text also fixes the key order, which is
  // not the alphabetical one a plain nlohmann::json would print.
  EXPECT_EQ(v->dump(), R"({"id":"preflight","stageIndex":0,"totalStages":0,"extensionName":null})");
}

TEST(JobErrorKind, NamesAndReader) {
  EXPECT_EQ(trace_name(JobErrorKind::OutputWouldReplaceInput), "outputWouldReplaceInput");
  EXPECT_EQ(analytics_name(JobErrorKind::InvalidToolArguments), "invalid_tool_arguments");
  // The unknown key "x" comes before the type and has to be skipped.
  auto k = codec::read_json<JobErrorKind>(R"({"x":1,"type":"invalidFrameRate"})");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(*k, JobErrorKind::InvalidFrameRate);
  EXPECT_EQ(codec::to_json_text(JobErrorKind::InputFileUnavailable), R"({"type":"inputFileUnavailable"})");
  // Variant names are case-sensitive. The column is the end of the value: 8 characters up to the
  // colon plus 18 for the quoted name make 26.
  EXPECT_EQ(codec::read_json<JobErrorKind>(R"({"type":"InvalidFrameRate"})").error().message(),
            "unknown variant `InvalidFrameRate`, expected one of `inputFileUnavailable`, `inputFileUnreadable`, "
            "`outputDirectoryUnavailable`, `outputWouldReplaceInput`, `invalidOutputFormat`, `invalidFrameRate`, "
            "`invalidToolArguments` at line 1 column 26");
  // Column 7 is the closing brace, the first point at which the field is known to be missing.
  EXPECT_EQ(codec::read_json<JobErrorKind>(R"({"x":1})").error().message(), "missing field `type` at line 1 column 7");
}

}  // namespace
}  // namespace quenlo::features::ext::engine
