/*
 * Checks the JSON of the media events and of the summaries inside them: file info, processing
 * settings, output name and output directory. Two samples, a compressed mov and a default settings
 * snapshot, feed most of the tests. For writing, they are compared with golden files or inline
 * text in sorted key order. For reading, an event is written from the samples, its JSON is edited
 * slightly, and the result goes through the event reader, so each case stays close to an event
 * that is known to read. The last tests check that names and directories are reduced to kinds,
 * flags and counts.
 */
#include "features/analytics/events/media_payloads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "features/analytics/events/events.hpp"
#include "features/mf/analytics.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::analytics::events {
namespace {

// Loads an expected text from the golden directory. A file that cannot be opened gives an empty
// text, so the problem shows up as a failed comparison in the calling test. Newlines and blanks at
// the end are cut, because dump() writes none and a text file usually ends with one.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ANALYTICS_TESTS_DIR) + "/golden/" + name + ".json");
  // The {} is a default-made iterator, which marks the end of the stream, so the whole file is
  // read.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Goes through the JSON value, because its dump() sorts the keys whatever order the members are
// written in. A value that cannot be written records a failure and gives an empty text. EXPECT is
// used since the ASSERT macros cannot be used in a function that returns a value.
template <class T>
std::string sorted_text(const T& value) {
  auto json = codec::to_json_value(value);
  EXPECT_TRUE(json) << json.error().render();
  return json ? json->dump() : std::string();
}

// A mov of 1 536 000 bytes from the main window, compressed by the web UI's
// button in 4200 ms to an mp4 of 384 000 bytes.
MediaFileInfo compressed_mov() {
  MediaFileInfo info;
  info.source = mf::source::MainWindow{false};
  info.execution_source = execution_source::Triggered{trigger_source::WebBottomBarCompressButton{}};
  info.media_type = mf::MediaType::Video;
  info.input_file_extension = mf::analytics::input_file_extension("/in/Clip.MOV");
  info.input_size = 1536000;
  // The readable sizes and the percentage come from the helpers in mf::analytics, so a change in
  // their rounding or format shows up in the golden comparison.
  info.input_size_readable = mf::analytics::readable_size(info.input_size);
  info.output_format = "mp4";
  info.output_size = 384000;
  // output_size is optional and is dereferenced here, so it has to be set before this line.
  info.output_size_readable = mf::analytics::readable_size(*info.output_size);
  info.output_size_difference_percentage = mf::analytics::size_difference_percentage(info.input_size, 384000);
  info.duration_millis = 4200;
  info.status = file_status::Success{};
  return info;
}

TEST(MediaFileInfoJson, SortedFormMatchesTheCompressedMovExample) {
  EXPECT_EQ(sorted_text(compressed_mov()), golden("media_file_info"));
}

TEST(MediaFileInfoJson, IdleFileWritesEveryAbsentMemberAsNull) {
  MediaFileInfo info;
  info.source = mf::source::WatchDirectories{};
  info.media_type = mf::MediaType::Pdf;
  // A path without an extension is reported as _empty, not as null. The status is never set in
  // this test, so the expected idle is the default.
  info.input_file_extension = mf::analytics::input_file_extension("/in/notes");
  info.input_size = 0;
  info.input_size_readable = mf::analytics::readable_size(0);
  EXPECT_EQ(sorted_text(info),
            R"({"duration_millis":null,"execution_source":null,"input_file_extension":"_empty","input_size":0,)"
            R"("input_size_readable":"0.00 B","media_type":"pdf","output_format":null,"output_size":null,)"
            R"("output_size_difference_percentage":null,"output_size_readable":null,)"
            R"("source":{"type":"WATCH_DIRECTORIES"},"status":"idle"})");
}

TEST(MediaFileInfoJson, StatusForms) {
  MediaFileInfo info = compressed_mov();
  // A state with data is an object keyed by its name, and one without data is plain text. The same
  // rule applies again inside progress. 42.5 is exact in both float and double, so rounding cannot
  // disturb the comparison.
  info.status = file_status::Progress{job_progress::Determinate{42.5F}};
  EXPECT_EQ(nlohmann::json::parse(sorted_text(info))["status"], nlohmann::json::parse(R"({"progress":{"determinate":42.5}})"));
  info.status = file_status::Progress{job_progress::Indeterminate{}};
  EXPECT_EQ(nlohmann::json::parse(sorted_text(info))["status"], nlohmann::json::parse(R"({"progress":"indeterminate"})"));
  // The stage keeps camelCase names such as stageIndex inside an event that otherwise uses
  // snake_case, so the two styles must not be evened out.
  info.status = file_status::Error{"boom", ext::engine::JobStage{"encode", 1, 3, "ffmpeg"}};
  EXPECT_EQ(nlohmann::json::parse(sorted_text(info))["status"],
            nlohmann::json::parse(R"({"error":{"message":"boom","stage":{"extensionName":"ffmpeg","id":"encode",)"
                                  R"("stageIndex":1,"totalStages":3}}})"));
}

TEST(MediaFileInfoJson, ReadsBackWhatItWrites) {
  const MediaFileInfo info = compressed_mov();
  // Takes the text straight from to_json_text, a path that sorted_text does not use, and reads the
  // record on its own, without an event around it.
  auto back = codec::read_json<MediaFileInfo>(codec::to_json_text(info));
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, info);
}

// The snapshot as it comes out with nothing stored and the default pattern.
MediaProcessingSettings default_snapshot() {
  // The name pattern passed below equals the default passed with it, so the summary does not count
  // it as custom. actual_media_presets is left empty, and the tests below rely on that.
  MediaProcessingSettings s;
  s.concurrent_jobs = {1, 4, 2, 3};
  s.output_file_directory = output_directory_analytics::SameAsInput{};
  s.output_file_name =
      OutputFileNameAnalytics::from_pattern(mf::file_params::BuildFromPattern{"{input} {counter}"}, "{input} {counter}");
  const std::vector<mf::MediaType> all(mf::kAllMediaTypes.begin(), mf::kAllMediaTypes.end());
  s.clipboard_auto_compression_media_types = all;
  s.drop_directories_media_types = all;
  return s;
}

TEST(ProcessingSettingsJson, DefaultSnapshotLeavesOutTheEmptyPresetsList) {
  EXPECT_EQ(sorted_text(default_snapshot()), golden("processing_settings_defaults"));
}

TEST(ProcessingSettingsJson, FinishEventCarriesRecordedAttempts) {
  MediaFilesExecutionFinish finish;
  finish.processing_settings = default_snapshot();
  // With an entry in it the list is written. The entry gives, in order, the id, the media type,
  // the number of attempts and the presets used.
  finish.processing_settings.actual_media_presets.push_back({"file_a", mf::MediaType::Gif, 2, {{"quality", 80}}});
  finish.duration_millis = 12;
  auto json = Event(finish).to_json_value();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["_type"], "MediaFilesExecutionFinish");
  EXPECT_EQ((*json)["processing_settings"]["actual_media_presets"],
            nlohmann::json::parse(R"([{"attempts_count":2,"id":"file_a","media_type":"gif","presets":{"quality":80}}])"));

  // The add event carries the same settings type with nothing recorded. The key must then be
  // missing altogether, not null or an empty array.
  MediaFilesAdd add;
  add.source = mf::source::AppMenu{};
  add.processing_settings = default_snapshot();
  auto add_json = Event(add).to_json_value();
  ASSERT_TRUE(add_json);
  EXPECT_FALSE((*add_json)["processing_settings"].contains("actual_media_presets"));
}

// ---------------------------------------------------------------- reading

struct ReadCase {
  const char* name;
  // Applied to the written default finish event.
  void (*edit)(nlohmann::json&);
  // A part of the rendered error is enough, so the rows do not depend on the rest of the message.
  const char* failure;  // nullptr: reads
};

class FinishEventReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FinishEventReading, FollowsTheRecordRules) {
  MediaFilesExecutionFinish finish;
  finish.processing_settings = default_snapshot();
  // The edits that go through first_file need an element at index 0.
  finish.media_files.push_back(compressed_mov());
  auto json = Event(finish).to_json_value();
  ASSERT_TRUE(json);
  // The edit works on the JSON value and the text is made afterwards, so the reader gets an event
  // that is as the writer made it except for the edit.
  GetParam().edit(*json);
  auto read = Event::deserialize_json(json->dump());
  if (GetParam().failure == nullptr) {
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_EQ(read->variant_name(), "MediaFilesExecutionFinish");
  } else {
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().render().find(GetParam().failure), std::string::npos) << read.error().render();
  }
}

// Returns a reference, as first_file does, so that an edit changes the event itself and not a
// copy. With this library, operator[] adds a missing key and erase() ignores one, so a misspelt
// key in an edit raises no error.
nlohmann::json& settings(nlohmann::json& j) { return j["processing_settings"]; }
nlohmann::json& first_file(nlohmann::json& j) { return j["media_files"][0]; }

// The rows that read show what is forgiven: absent recorded attempts, unknown keys, absent
// optional members, a record given as an array, and idle written as an object holding null. The
// other rows remove a required member or give a value of the wrong kind or range. A duration of -1
// is refused here, although BootstrapSuccess can be written with one.
INSTANTIATE_TEST_SUITE_P(
    Table, FinishEventReading,
    ::testing::Values(
        ReadCase{"as_written", [](nlohmann::json&) {}, nullptr},
        ReadCase{"missing_actual_media_presets_reads_empty",
                 [](nlohmann::json& j) { settings(j).erase("actual_media_presets"); }, nullptr},
        ReadCase{"actual_media_presets_not_an_array",
                 [](nlohmann::json& j) { settings(j)["actual_media_presets"] = 5; }, "invalid type"},
        ReadCase{"concurrent_jobs_without_pdf", [](nlohmann::json& j) { settings(j)["concurrent_jobs"].erase("pdf"); },
                 "missing field `pdf`"},
        ReadCase{"concurrent_jobs_with_pdfa_for_pdf",
                 [](nlohmann::json& j) {
                   // Both steps are needed: pdf is removed and pdfa is put in its place, which
                   // shows that pdfa is not accepted as another name for pdf.
                   settings(j)["concurrent_jobs"].erase("pdf");
                   settings(j)["concurrent_jobs"]["pdfa"] = 1;
                 },
                 "missing field `pdf`"},
        ReadCase{"concurrent_jobs_as_array", [](nlohmann::json& j) { settings(j)["concurrent_jobs"] = {1, 2, 3, 4}; },
                 nullptr},
        ReadCase{"limited_depth_without_depth",
                 [](nlohmann::json& j) { settings(j)["drop_directories_depth"] = {{"type", "limited"}}; },
                 "missing field `depth`"},
        ReadCase{"unknown_output_name_kind",
                 [](nlohmann::json& j) { settings(j)["output_file_name"] = {{"type", "fromPattern"}}; },
                 "unknown variant"},
        ReadCase{"without_drop_directories_media_types",
                 [](nlohmann::json& j) { settings(j).erase("drop_directories_media_types"); },
                 "missing field `drop_directories_media_types`"},
        ReadCase{"file_without_status", [](nlohmann::json& j) { first_file(j).erase("status"); },
                 "missing field `status`"},
        ReadCase{"file_with_extra_key", [](nlohmann::json& j) { first_file(j)["colour"] = "red"; }, nullptr},
        ReadCase{"file_without_optional_members",
                 [](nlohmann::json& j) {
                   // All six are removed at once, so the row fails as soon as one of them becomes
                   // required.
                   for (const char* k : {"execution_source", "output_format", "output_size", "output_size_readable",
                                         "output_size_difference_percentage", "duration_millis"})
                     first_file(j).erase(k);
                 },
                 nullptr},
        ReadCase{"file_status_idle_as_object", [](nlohmann::json& j) { first_file(j)["status"] = {{"idle", nullptr}}; },
                 nullptr},
        ReadCase{"file_error_status_without_stage",
                 [](nlohmann::json& j) { first_file(j)["status"] = {{"error", {{"message", "m"}}}}; },
                 "missing field `stage`"},
        ReadCase{"trigger_source_without_files_source",
                 [](nlohmann::json& j) {
                   // Both flags are given, so files_source is the one member left to miss. A
                   // braced list made only of pairs that start with a text becomes a JSON object,
                   // while a list such as {1, 2, 3, 4} becomes an array.
                   first_file(j)["execution_source"] = {
                       {"type", "triggered"},
                       {"source", {{"type", "handle_new_files_trigger_if_idle"}, {"no_new_files", true},
                                   {"replace_with_popover_files", false}}}};
                 },
                 "missing field `files_source`"},
        ReadCase{"negative_duration", [](nlohmann::json& j) { j["duration_millis"] = -1; }, "invalid value"}),
    test_support::CaseName());

TEST(InputFileInfoReading, HasFileParamsIsRequired) {
  MediaFilesAdd add;
  add.source = mf::source::AppMenu{};
  add.input_files_count = 1;
  add.supported_input_files_count = 1;
  MediaFilesAddInputFileInfo png;
  png.input_file_extension = "png";
  png.has_file_params = true;
  add.input_files.push_back(png);
  add.processing_settings = default_snapshot();
  auto json = Event(add).to_json_value();
  ASSERT_TRUE(json);
  // The unedited text has to read first; only then does the later failure prove that the erased
  // member is the cause.
  ASSERT_TRUE(Event::deserialize_json(json->dump()));
  (*json)["input_files"][0].erase("has_file_params");
  auto read = Event::deserialize_json(json->dump());
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().render().find("missing field `has_file_params`"), std::string::npos);
}

// ---------------------------------------------------------------- output-name summary

struct PatternCase {
  const char* name;
  // Holds one of two choices, a pattern to build from or a specific name.
  mf::OutputFileNameParams params;
  const char* expected;  // the sorted JSON form
};

class FromPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(FromPattern, SummarisesTheChoice) {
  // The second argument is the default pattern, the same for every row. A pattern is custom as
  // soon as its text differs from it, so a single trailing blank is enough even though the tokens
  // are the same.
  const auto summary = OutputFileNameAnalytics::from_pattern(GetParam().params, "{input} {counter}");
  EXPECT_EQ(sorted_text(summary), GetParam().expected);
}

// Each occurrence of a known token counts, so {input}-{input} gives 2 with a single flag set.
// Tokens match whole and by case: {timestamp} does not set the time flag, and {Input} and {name}
// count nothing, so the pattern with six brace groups has a count of 4. A specific name has no
// token members at all.
INSTANTIATE_TEST_SUITE_P(
    Table, FromPattern,
    ::testing::Values(
        PatternCase{"default_pattern", mf::file_params::BuildFromPattern{"{input} {counter}"},
                    R"({"pattern_tokens_count":2,"type":"buildFromPattern","uses_counter_token":true,)"
                    R"("uses_custom_output_pattern":false,"uses_date_token":false,"uses_input_token":true,)"
                    R"("uses_quality_token":false,"uses_resolution_token":false,"uses_time_token":false,)"
                    R"("uses_timestamp_token":false})"},
        PatternCase{"input_twice", mf::file_params::BuildFromPattern{"{input}-{input}"},
                    R"({"pattern_tokens_count":2,"type":"buildFromPattern","uses_counter_token":false,)"
                    R"("uses_custom_output_pattern":true,"uses_date_token":false,"uses_input_token":true,)"
                    R"("uses_quality_token":false,"uses_resolution_token":false,"uses_time_token":false,)"
                    R"("uses_timestamp_token":false})"},
        PatternCase{"timestamp_is_not_time", mf::file_params::BuildFromPattern{"{timestamp}"},
                    R"({"pattern_tokens_count":1,"type":"buildFromPattern","uses_counter_token":false,)"
                    R"("uses_custom_output_pattern":true,"uses_date_token":false,"uses_input_token":false,)"
                    R"("uses_quality_token":false,"uses_resolution_token":false,"uses_time_token":false,)"
                    R"("uses_timestamp_token":true})"},
        PatternCase{"other_case_and_unknown_words_count_nothing",
                    mf::file_params::BuildFromPattern{"{Input} {name} {date}{time}{quality}{resolution}"},
                    R"({"pattern_tokens_count":4,"type":"buildFromPattern","uses_counter_token":false,)"
                    R"("uses_custom_output_pattern":true,"uses_date_token":true,"uses_input_token":false,)"
                    R"("uses_quality_token":true,"uses_resolution_token":true,"uses_time_token":true,)"
                    R"("uses_timestamp_token":false})"},
        PatternCase{"default_with_trailing_blank_is_custom", mf::file_params::BuildFromPattern{"{input} {counter} "},
                    R"({"pattern_tokens_count":2,"type":"buildFromPattern","uses_counter_token":true,)"
                    R"("uses_custom_output_pattern":true,"uses_date_token":false,"uses_input_token":true,)"
                    R"("uses_quality_token":false,"uses_resolution_token":false,"uses_time_token":false,)"
                    R"("uses_timestamp_token":false})"},
        PatternCase{"specific_name", mf::file_params::SpecificName{"out.mp4"},
                    R"({"type":"specificName","uses_custom_output_name":true})"}),
    test_support::CaseName());

TEST(OutputDirectorySummary, KeepsTheKindOnly) {
  EXPECT_EQ(sorted_text(output_directory_analytics_of(mf::file_params::SameAsInput{})), R"({"type":"sameAsInput"})");
  // The path itself must not reach the event. What remains is the kind, written as custom, and a
  // flag.
  EXPECT_EQ(sorted_text(output_directory_analytics_of(mf::file_params::CustomDirectory{"/secret/dir"})),
            R"({"type":"custom","uses_custom_output_directory":true})");
}

}  // namespace
}  // namespace quenlo::features::analytics::events
