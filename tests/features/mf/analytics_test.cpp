#include "features/mf/analytics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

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
  std::optional<std::int32_t> percent;
};

class SizeDifference : public ::testing::TestWithParam<DifferenceCase> {};

TEST_P(SizeDifference, IsRoundedHalfAwayFromZero) {
  EXPECT_EQ(size_difference_percentage(GetParam().input, GetParam().output), GetParam().percent);
}

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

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

INSTANTIATE_TEST_SUITE_P(Table, InputExtension,
                         ::testing::Values(ExtensionCase{"plain", "/in/clip.mov", "mov"},
                                           ExtensionCase{"upper_case", "/in/Clip.MOV", "mov"},
                                           ExtensionCase{"last_dot_counts", "/in/a.tar.GZ", "gz"},
                                           ExtensionCase{"no_dot", "/in/notes", "_empty"},
                                           ExtensionCase{"dot_in_directory_only", "/in.d/notes", "_empty"},
                                           ExtensionCase{"trailing_dot", "/in/notes.", ""}),
                         test_support::CaseName());

std::string sorted(const features::analytics::events::MediaFilesAddInputFileInfo& info) {
  auto json = codec::to_json_value(info);
  EXPECT_TRUE(json);
  return json ? json->dump() : std::string();
}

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
  file.presetsOverride = nlohmann::json::object();
  CurrentFileParams params;
  params.outputDirectory = file_params::CustomDirectory{"/secret/out"};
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
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quenlo::features::mf::analytics
