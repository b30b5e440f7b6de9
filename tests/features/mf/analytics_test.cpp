/*
 * Checks how media files and their conversion jobs are condensed into analytics records.
 * Table-driven suites pin the small helpers first: size text, percentage change and file
 * extension. The later tests build whole records that reuse those results, convert them to JSON
 * through the codec and compare the output. The input file records are compared as complete text,
 * so an added or renamed member breaks them, while the queued file records are compared only on
 * the members each case lists. Paths, directories and raw patterns go in, but the expected JSON
 * holds only summaries of them.
 */
#include "features/mf/analytics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "features/ext/engine/job/job.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf::analytics {
namespace {

struct SizeCase {
  const char* name;
  std::uint64_t bytes;
  const char* text;
};

class ReadableSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ReadableSize, UsesDecimalUnitsWithTwoDecimals) { EXPECT_EQ(readable_size(GetParam().bytes), GetParam().text); }

// Units step by 1000, not 1024, and the unit is picked from the raw byte count before rounding.
// 999999 is still below 1000000, so it stays in KB, and 999.999 then rounds to 1000.00 KB instead
// of becoming 1.00 MB. GB is the last unit, so 5000000000000 bytes print as 5000.00 GB.
INSTANTIATE_TEST_SUITE_P(Table, ReadableSize,
                         ::testing::Values(SizeCase{"zero", 0, "0.00 B"}, SizeCase{"below_a_kilobyte", 999, "999.00 B"},
                                           SizeCase{"one_kilobyte", 1000, "1.00 KB"},
                                           SizeCase{"unit_chosen_before_rounding", 999999, "1000.00 KB"},
                                           SizeCase{"megabytes", 1536000, "1.54 MB"},
                                           SizeCase{"rounded_megabytes", 123456789, "123.46 MB"},
                                           SizeCase{"nothing_above_gigabytes", 5000000000000, "5000.00 GB"}),
                         test_support::CaseName());

struct DifferenceCase {
  const char* name;
  std::uint64_t input;
  std::uint64_t output;
  // Empty when no percentage exists, which differs from 0, the result for equal sizes.
  std::optional<std::int32_t> percent;
};

class SizeDifference : public ::testing::TestWithParam<DifferenceCase> {};

TEST_P(SizeDifference, IsRoundedHalfAwayFromZero) {
  EXPECT_EQ(size_difference_percentage(GetParam().input, GetParam().output), GetParam().percent);
}

// Sizes built from this exceed 32 bits. Cut to 32 bits, 5 GiB would become 1 GiB and 4 GiB would
// become 0, giving -100 instead of the expected -20.
constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

// The value is the change relative to the input: (250 - 1000) / 1000 is -75 percent. Halves move
// away from zero on both sides, so 0.5 gives 1 and -0.5 gives -1. An input of 0 would divide by
// zero and yields no value. Growing from 1 byte to 4294967295 is roughly 429 billion percent,
// which is clamped to the largest 32-bit signed integer.
INSTANTIATE_TEST_SUITE_P(
    Table, SizeDifference,
    ::testing::Values(DifferenceCase{"quarter_left", 1000, 250, -75}, DifferenceCase{"a_little_larger", 1000, 1005, 1},
                      DifferenceCase{"a_little_smaller", 1000, 995, -1}, DifferenceCase{"two_thirds_less", 3, 1, -67},
                      DifferenceCase{"larger", 7, 10, 43}, DifferenceCase{"equal", 10, 10, 0},
                      DifferenceCase{"full_sizes_above_4_gib", 5 * kGiB, 4 * kGiB, -20},
                      DifferenceCase{"empty_input_has_none", 0, 10, std::nullopt},
                      DifferenceCase{"saturates_at_the_i32_limit", 1, std::numeric_limits<std::uint32_t>::max(),
                                     std::numeric_limits<std::int32_t>::max()}),
    test_support::CaseName());

struct ExtensionCase {
  const char* name;
  const char* path;
  const char* extension;
};

class InputExtension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(InputExtension, IsTheLowerCaseTextAfterTheLastDot) {
  EXPECT_EQ(input_file_extension(GetParam().path), GetParam().extension);
}

// Only the last path component counts, so the dot in /in.d/notes is ignored. A name with no dot
// gives the marker _empty, whereas a trailing dot gives an empty string; the two results must stay
// distinct.
INSTANTIATE_TEST_SUITE_P(Table, InputExtension,
                         ::testing::Values(ExtensionCase{"plain", "/in/clip.mov", "mov"},
                                           ExtensionCase{"upper_case", "/in/Clip.MOV", "mov"},
                                           ExtensionCase{"last_dot_counts", "/in/a.tar.GZ", "gz"},
                                           ExtensionCase{"no_dot", "/in/notes", "_empty"},
                                           ExtensionCase{"dot_in_directory_only", "/in.d/notes", "_empty"},
                                           ExtensionCase{"trailing_dot", "/in/notes.", ""}),
                         test_support::CaseName());

// Object keys come out in alphabetical order, which is why the expected texts below list members
// that way and not in declaration order. A failed conversion is recorded as a test failure and
// returns an empty string, so the missing value is never dereferenced.
std::string sorted(const features::analytics::events::MediaFilesAddInputFileInfo& info) {
  auto json = codec::to_json_value(info);
  EXPECT_TRUE(json);
  return json ? json->dump() : std::string();
}

// The pattern argument leaves no trace here: without file parameters the output name is null, as
// are the directory and behaviour. Absent values are written as explicit nulls, not left out.
TEST(InputFileInfo, AFileWithoutParametersHasNullChoices) {
  InputFile file;
  file.absolutePath = "/in/notes";
  EXPECT_EQ(sorted(input_file_info(file, std::nullopt, std::nullopt, "{input} {counter}")),
            R"({"enable_copy_fs_metadata":null,"has_file_params":false,"has_presets_global":false,)"
            R"("has_presets_override":false,"input_file_behaviour_params":null,"input_file_extension":"_empty",)"
            R"("input_size":null,"input_size_readable":null,"media_type":null,"output_file_directory":null,)"
            R"("output_file_name":null})");
}

TEST(InputFileInfo, ParametersAreSummarisedNotCopied) {
  InputFile file;
  file.absolutePath = "/secret/Clip.MOV";
  // An empty object still counts as an override, because presence is reported and not content.
  file.presetsOverride = nlohmann::json::object();
  CurrentFileParams params;
  params.outputDirectory = file_params::CustomDirectory{"/secret/out"};
  // This pattern takes precedence over the one passed to input_file_info below. The token count is
  // 2 for both, so the flags tell them apart: date is true and counter is false.
  params.outputFileName = file_params::BuildFromPattern{"{input}-{date}"};
  params.inputFileBehaviour = InputFileBehaviourParams::MoveToTrash;
  file.params = params;
  const std::string text = sorted(input_file_info(file, MediaType::Video, 1536000, "{input} {counter}"));
  EXPECT_EQ(text,
            R"({"enable_copy_fs_metadata":null,"has_file_params":true,"has_presets_global":false,)"
            R"("has_presets_override":true,"input_file_behaviour_params":{"type":"moveToTrash"},)"
            R"("input_file_extension":"mov","input_size":1536000,"input_size_readable":"1.54 MB",)"
            R"("media_type":"video","output_file_directory":{"type":"custom","uses_custom_output_directory":true},)"
            R"("output_file_name":{"pattern_tokens_count":2,"type":"buildFromPattern","uses_counter_token":false,)"
            R"("uses_custom_output_pattern":true,"uses_date_token":true,"uses_input_token":true,)"
            R"("uses_quality_token":false,"uses_resolution_token":false,"uses_time_token":false,)"
            R"("uses_timestamp_token":false}})");
  // Both the input path and the custom directory contain this word, so finding it would mean that
  // a path had leaked into the record.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// ---------------------------------------------------------------- one queued file's record

namespace engine = ext::engine;
using engine::Job;

// Shared by the running, completed and failed jobs. The failed case shows how the values map to
// JSON: id encode, stageIndex 1, totalStages 2 and extensionName ffmpeg.
const engine::JobStage kStage{"encode", 1, 2, "ffmpeg"};

// Passing std::nullopt models a finished job that left no shared values, which is separate from
// shared values holding an empty file list.
Job completed(std::optional<engine::JobSharedValues> shared_values) {
  return Job{Job::Completed{"file_a", "/in/Clip.MOV", kStage, std::move(shared_values), 4200}};
}

engine::JobSharedValues outputs(std::vector<engine::OutputFileInfo> files) {
  return engine::JobSharedValues{"/in/Clip.MOV", std::move(files)};
}

struct FileInfoCase {
  const char* name;
  std::uint64_t input_size;
  // Empty means the file has no job at all; the test then passes a null pointer.
  std::optional<Job> job;
  // The members the case is about, as written.
  const char* expected;
};

class FileInfo : public ::testing::TestWithParam<FileInfoCase> {};

TEST_P(FileInfo, FollowsTheJob) {
  const auto& c = GetParam();
  MediaFile file{.id = "file_a",
                 .input_path = "/in/Clip.MOV",
                 .thumbnail_path = std::nullopt,
                 .presets_global = std::nullopt,
                 .input_file_size = c.input_size,
                 .has_source_settings_override = false,
                 .media_type = MediaType::Video,
                 .file_source = source::AppMenu{}};
  // The pointer refers to the job stored in the test parameter, which outlives this call.
  const auto info = file_info(file, c.job ? &*c.job : nullptr, std::nullopt, std::nullopt);
  auto written = codec::to_json_value(info);
  // Stops the test on a failed conversion, since the loop below dereferences the result.
  ASSERT_TRUE(written) << written.error().render();
  const auto expected = nlohmann::json::parse(c.expected);
  // Only the listed members are compared, so a case stays valid when unrelated members are added.
  // The key is streamed to show which member differed.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ((*written)[key], value) << key;
}

// No job, queued and pending all report idle. With several outputs the first one supplies the
// format and size: 500000 against 2000000 gives -75 percent, and second.webm is ignored. An output
// name without an extension gives a null format, not the _empty marker used for inputs, yet its
// size still counts: 5 against 10 is -50. In the failed case the path inside the message is
// replaced by file.mov, keeping just the lower-case extension. The progress 42.5 is exact in
// binary, so comparing the float with the parsed number needs no tolerance.
INSTANTIATE_TEST_SUITE_P(
    Table, FileInfo,
    ::testing::Values(
        FileInfoCase{"no_job", 10, std::nullopt,
                     R"({"status":"idle","output_format":null,"output_size":null,"output_size_readable":null,)"
                     R"("output_size_difference_percentage":null,"input_file_extension":"mov"})"},
        FileInfoCase{"queued", 10, Job{Job::Queued{"file_a", "/in/Clip.MOV"}}, R"({"status":"idle"})"},
        FileInfoCase{"pending", 10, Job{Job::Pending{"file_a", "/in/Clip.MOV"}}, R"({"status":"idle"})"},
        FileInfoCase{"running_with_progress", 10, Job{Job::Running{"file_a", "/in/Clip.MOV", 42.5F, kStage}},
                     R"({"status":{"progress":{"determinate":42.5}},"output_size":null})"},
        FileInfoCase{"running_without_progress", 10,
                     Job{Job::Running{"file_a", "/in/Clip.MOV", engine::Indeterminate{}, kStage}},
                     R"({"status":{"progress":"indeterminate"}})"},
        FileInfoCase{"completed_with_an_output", 2000000,
                     completed(outputs({{"/out/Clip.MP4", 500000}, {"/out/second.webm", 1}})),
                     R"({"status":"success","output_format":"mp4","output_size":500000,)"
                     R"("output_size_readable":"500.00 KB","output_size_difference_percentage":-75,)"
                     R"("input_size_readable":"2.00 MB"})"},
        FileInfoCase{"completed_without_shared_values", 10, completed(std::nullopt),
                     R"({"status":"success","output_format":null,"output_size":null,)"
                     R"("output_size_difference_percentage":null})"},
        FileInfoCase{"completed_without_output_files", 10, completed(outputs({})),
                     R"({"status":"success","output_format":null,"output_size":null})"},
        FileInfoCase{"output_name_without_extension", 10, completed(outputs({{"/out.d/clip", 5}})),
                     R"({"output_format":null,"output_size":5,"output_size_difference_percentage":-50})"},
        FileInfoCase{"empty_input", 0, completed(outputs({{"/out/clip.mp4", 5}})),
                     R"({"output_size":5,"output_size_readable":"5.00 B","output_size_difference_percentage":null})"},
        FileInfoCase{"failed_job_without_paths", 10,
                     Job{Job::Error{"file_a", "/in/Clip.MOV", "cannot read /tmp/in/Clip.MOV", std::nullopt, kStage,
                                    {}, {}, 3}},
                     R"({"status":{"error":{"message":"cannot read file.mov","stage":)"
                     R"({"extensionName":"ffmpeg","id":"encode","stageIndex":1,"totalStages":2}}},)"
                     R"("output_size":null})"}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::mf::analytics
