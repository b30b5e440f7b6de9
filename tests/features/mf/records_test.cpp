// The JSON forms of the queue's values: sources, modes, input records, file
// statuses and the combined state, read strictly and written in both orders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "codec/codec.hpp"
#include "features/mf/file.hpp"
#include "features/mf/input_file.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/status.hpp"
#include "features/mf/types/media.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One row of a strict-read table. With an empty error the text written back is compared in full;
// otherwise only a part of the message is looked for and written is ignored.
struct ReadCase {
  // Becomes the name of the test instance, so it has to be unique within its table and made of
  // letters, digits or underscores.
  std::string name;
  std::string text;
  // Empty: the text reads; else a part of the message.
  std::string error;
  // The compact form written back after a successful read (declared order).
  std::string written;
};

// Reads the text as T and, on success, writes the value back, so one row covers reader and writer
// together. A failed ASSERT_ leaves only this helper, which is enough to keep *r and r.error()
// from being used in the wrong state.
template <class T>
void check(const ReadCase& c) {
  Result<T> r = codec::read_json<T>(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().render();
    EXPECT_EQ(codec::to_json_text(*r), c.written);
  } else {
    // Prints the value that was read although the row expected a refusal.
    ASSERT_FALSE(r.has_value()) << codec::to_json_text(*r);
    EXPECT_THAT(r.error().render(), HasSubstr(c.error));
  }
}

// The type member picks the source, and only that source's own members are required. So
// alt_pressed is mandatory for MAIN_WINDOW but ignored for MCP_SERVER.
class SourceRead : public ::testing::TestWithParam<ReadCase> {};
TEST_P(SourceRead, Reads) { check<MediaFileSource>(GetParam()); }
// Members may come in either order, as FlagBeforeTag shows, but the written form puts the tag
// first. Names are matched with exact case, and a repeated tag is refused even when both values
// agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceRead,
    ::testing::Values(
        ReadCase{"MainWindowWithOption", R"({"type":"MAIN_WINDOW","alt_pressed":true})", "",
                 R"({"type":"MAIN_WINDOW","alt_pressed":true})"},
        ReadCase{"FlagBeforeTag", R"({"alt_pressed":false,"type":"MAIN_WINDOW"})", "",
                 R"({"type":"MAIN_WINDOW","alt_pressed":false})"},
        ReadCase{"MainWindowWithoutFlag", R"({"type":"MAIN_WINDOW"})", "missing field `alt_pressed`", ""},
        ReadCase{"AppMenu", R"({"type":"APP_MENU"})", "", R"({"type":"APP_MENU"})"},
        ReadCase{"OtherMembersIgnored", R"({"type":"MCP_SERVER","alt_pressed":true,"x":[]})", "",
                 R"({"type":"MCP_SERVER"})"},
        ReadCase{"TextFormIsNoName", R"({"type":"MainWindow","alt_pressed":false})",
                 "unknown variant `MainWindow`, expected one of `MAIN_WINDOW`, `APP_MENU`", ""},
        ReadCase{"LowerCaseName", R"({"type":"app_menu"})", "unknown variant `app_menu`", ""},
        ReadCase{"NoTag", R"({"alt_pressed":true})", "missing field `type`", ""},
        ReadCase{"TagTwice", R"({"type":"APP_MENU","type":"APP_MENU"})", "duplicate field `type`", ""},
        ReadCase{"NotAnObject", R"("APP_MENU")", "invalid type", ""}),
    test_support::CaseName());

// A mode is a bare JSON string matched with exact case; a number is refused instead of being taken
// as an index.
class ModeRead : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ModeRead, Reads) { check<NewFilesMode>(GetParam()); }
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeRead,
    ::testing::Values(ReadCase{"TriggerIfIdle", R"("TRIGGER_IF_IDLE")", "", R"("TRIGGER_IF_IDLE")"},
                      ReadCase{"JustAdd", R"("JUST_ADD")", "", R"("JUST_ADD")"},
                      ReadCase{"LowerCase", R"("trigger_if_idle")",
                               "unknown variant `trigger_if_idle`, expected `JUST_ADD` or `TRIGGER_IF_IDLE`", ""},
                      ReadCase{"Index", "1", "invalid type", ""}),
    test_support::CaseName());

// What an input with nothing but a path is written as: the flag is false and the other members are
// null. Two rows below expect it, because an absent member and a null one read the same.
constexpr std::string_view kBareInput =
    R"({"absolutePath":"/a","hasSourceSettingsOverride":false,"sourceParams":null,"params":null,"presetsGlobal":null,"presetsOverride":null})";

class InputRead : public ::testing::TestWithParam<ReadCase> {};
TEST_P(InputRead, Reads) { check<InputFile>(GetParam()); }
// In the row with everything set, a params object that names one member is written with all four,
// the unset ones as null. The two presets values pass through as plain JSON, so even the array [1]
// comes back unchanged. Only absolutePath is mandatory.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputRead,
    ::testing::Values(
        ReadCase{"PathAlone", R"({"absolutePath":"/a"})", "", std::string(kBareInput)},
        ReadCase{"NullsAreAbsent", R"({"absolutePath":"/a","presetsGlobal":null,"params":null,"other":1})", "",
                 std::string(kBareInput)},
        ReadCase{"Everything",
                 R"({"absolutePath":"/a","hasSourceSettingsOverride":true,"sourceParams":{"enableCopyFsMetadata":true},"params":{"inputFileBehaviour":{"type":"keep"}},"presetsGlobal":[1],"presetsOverride":{"q":2}})",
                 "",
                 R"({"absolutePath":"/a","hasSourceSettingsOverride":true,"sourceParams":{"outputDirectory":null,"outputFileName":null,"inputFileBehaviour":null,"enableCopyFsMetadata":true},"params":{"outputDirectory":null,"outputFileName":null,"inputFileBehaviour":{"type":"keep"},"enableCopyFsMetadata":null},"presetsGlobal":[1],"presetsOverride":{"q":2}})"},
        ReadCase{"NoPath", R"({"params":null})", "missing field `absolutePath`", ""},
        ReadCase{"PathTwice", R"({"absolutePath":"/a","absolutePath":"/b"})", "duplicate field `absolutePath`", ""}),
    test_support::CaseName());

// ---------------------------------------------------------------- per-source behaviour

struct SourceCase {
  std::string name;
  MediaFileSource source;
  // This and the next member are the answers of replaces_list for a second argument of false and
  // of true. For the main window a pressed option key reverses the setting: unpressed gives false
  // and true, pressed gives true and false. For the other sources in the table the argument makes
  // no difference.
  bool replaces_by_add_setting;
  bool replaces_by_replace_setting;
  bool starts;
  // Narrower than starts: the two FsContextMenuCompress sources start automatically without being
  // popover sources.
  bool popover;
  // The text form, which is not the JSON tag: AppMenu here, APP_MENU in JSON. The reader refuses a
  // text form as a tag.
  std::string text;
};

class SourceBehaviour : public ::testing::TestWithParam<SourceCase> {};
TEST_P(SourceBehaviour, FollowsItsRow) {
  const SourceCase& c = GetParam();
  EXPECT_EQ(replaces_list(c.source, false), c.replaces_by_add_setting);
  EXPECT_EQ(replaces_list(c.source, true), c.replaces_by_replace_setting);
  EXPECT_EQ(starts_automatically(c.source), c.starts);
  EXPECT_EQ(is_popover_source(c.source), c.popover);
  EXPECT_EQ(source_text(c.source), c.text);
}
// Apart from the main window, a source in this table that replaces the list also starts
// automatically, and one that only adds files does neither. A new source needs a row of its own,
// with both replaces_list answers worked out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceBehaviour,
    ::testing::Values(
        SourceCase{"MainWindow", source::MainWindow{false}, false, true, false, false,
                   "MainWindow { alt_pressed: false }"},
        SourceCase{"MainWindowWithOption", source::MainWindow{true}, true, false, false, false,
                   "MainWindow { alt_pressed: true }"},
        SourceCase{"AppMenu", source::AppMenu{}, false, false, false, false, "AppMenu"},
        SourceCase{"AppOpen", source::AppOpen{}, false, false, false, false, "AppOpen"},
        SourceCase{"Popover", source::PopoverWindow{}, true, true, true, true, "PopoverWindow"},
        SourceCase{"FinderAdd", source::FsContextMenuAddFiles{}, false, false, false, false, "FsContextMenuAddFiles"},
        SourceCase{"FinderCompress", source::FsContextMenuCompress{}, true, true, true, false,
                   "FsContextMenuCompress"},
        SourceCase{"FinderCompressHere", source::FsContextMenuCompressHere{}, true, true, true, false,
                   "FsContextMenuCompressHere"},
        SourceCase{"WebServer", source::EmbeddedWebServer{}, true, true, true, true, "EmbeddedWebServer"},
        SourceCase{"Mcp", source::McpServer{}, true, true, true, true, "McpServer"},
        SourceCase{"WatchedFolders", source::WatchDirectories{}, true, true, true, true, "WatchDirectories"},
        SourceCase{"Clipboard", source::ClipboardMonitor{}, true, true, true, true, "ClipboardMonitor"},
        SourceCase{"DeeplinkAdd", source::DeeplinkAddFiles{}, false, false, false, false, "DeeplinkAddFiles"},
        SourceCase{"DeeplinkCompress", source::DeeplinkCompressFiles{}, true, true, true, true,
                   "DeeplinkCompressFiles"}),
    test_support::CaseName());

// The prefix file_ is 5 characters and the random part 10, which makes 15.
TEST(FileIds, AreFileAndTenLettersOrDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_file_id();
    EXPECT_EQ(id.size(), 15U);
    // MatchesRegex has to match the whole id, so extra characters at either end fail as well. The
    // character class and the repeat count need a full regex engine, not the simple syntax
    // GoogleTest falls back to on some platforms.
    EXPECT_THAT(id, MatchesRegex("file_[A-Za-z0-9]{10}"));
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 200 means that no id was repeated. With 62 possible
  // characters in ten places, a chance repeat among 200 evenly drawn ids is negligible.
  EXPECT_EQ(seen.size(), 200U);
}

// ---------------------------------------------------------------- presets overrides and audio files

struct OverrideCase {
  std::string name;
  // JSON text, parsed in the test, so that a row can also hold something other than an object.
  std::string value;
  bool effective;
};
// An override is effective when it is an object with at least one key other than trim whose value
// is not null.
class EffectiveOverride : public ::testing::TestWithParam<OverrideCase> {};
TEST_P(EffectiveOverride, NeedsAKeyBesideTrimWithAValue) {
  EXPECT_EQ(has_effective_presets_override(nlohmann::json::parse(GetParam().value)), GetParam().effective);
}
// In FalseCounts trim is skipped and strip holds false, which is a value, so the answer is true.
// In NullsOnly neither key holds a value. An array is not effective even though it contains an
// object with a set key.
INSTANTIATE_TEST_SUITE_P(Cases, EffectiveOverride,
                         ::testing::Values(OverrideCase{"QualitySet", R"({"quality":{"type":"low"}})", true},
                                           OverrideCase{"FalseCounts", R"({"trim":null,"strip":false})", true},
                                           OverrideCase{"EmptyObject", "{}", false},
                                           OverrideCase{"TrimOnly", R"({"trim":{"start":1}})", false},
                                           OverrideCase{"NullsOnly", R"({"a":null,"trim":null})", false},
                                           OverrideCase{"Array", R"([{"a":1}])", false},
                                           OverrideCase{"Text", R"("quality")", false}),
                         test_support::CaseName());

struct AudioCase {
  std::string name;
  MediaType type;
  std::string path;
  bool audio;
};
// Both conditions are needed: the media type has to be video and the extension has to be an audio
// one, compared without regard to case.
class AudioOnly : public ::testing::TestWithParam<AudioCase> {};
TEST_P(AudioOnly, IsAVideoWithAnAudioExtension) {
  EXPECT_EQ(is_audio_only(GetParam().type, GetParam().path), GetParam().audio);
}
// Only the text after the last dot counts, so movie.mp3.mp4 has the extension mp4 and is not
// audio. A name without a dot is taken whole, which makes /m/mp3 audio. The paths / and /m/.. have
// no usable file name and give false.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioOnly,
    ::testing::Values(AudioCase{"UpperCaseMp3", MediaType::Video, "/m/song.MP3", true},
                      AudioCase{"MixedCaseFlac", MediaType::Video, "/m/song.fLaC", true},
                      AudioCase{"Wave", MediaType::Video, "/m/a.wave", true},
                      AudioCase{"ImageType", MediaType::Image, "/m/song.mp3", false},
                      AudioCase{"Mp4", MediaType::Video, "/m/movie.mp4", false},
                      AudioCase{"OnlyTheLastDotCounts", MediaType::Video, "/m/movie.mp3.mp4", false},
                      AudioCase{"NameWithoutDot", MediaType::Video, "/m/mp3", true},
                      AudioCase{"NoFileName", MediaType::Video, "/", false},
                      AudioCase{"ParentDirectory", MediaType::Video, "/m/..", false}),
    test_support::CaseName());

// ---------------------------------------------------------------- status records

class StatusRead : public ::testing::TestWithParam<ReadCase> {};
// The type member selects the status and with it the members that are required; progress inside a
// processing status is tagged in the same way.
TEST_P(StatusRead, Reads) { check<MediaFileStatusDto>(GetParam()); }
// A missing duration or extension name is accepted and written as null, while a missing stage or
// relevantStdout is refused. An unknown errorKind fails the read instead of turning into null.
// percentage is mandatory for determinate progress but ignored and dropped for indeterminate. A
// bare "idle" string is refused, since the tag has to sit in an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusRead,
    ::testing::Values(
        ReadCase{"Idle", R"({"type":"idle"})", "", R"({"type":"idle"})"},
        ReadCase{"IdleIgnoresMembers", R"({"x":1,"type":"idle"})", "", R"({"type":"idle"})"},
        ReadCase{"Pending", R"({"type":"pending"})", "", R"({"type":"pending"})"},
        ReadCase{"CompletedWithoutDuration",
                 R"({"type":"completed","stage":{"id":"completed","stageIndex":0,"totalStages":1,"extensionName":"x"}})",
                 "",
                 R"({"type":"completed","stage":{"id":"completed","stageIndex":0,"totalStages":1,"extensionName":"x"},"durationMillis":null})"},
        ReadCase{"CompletedWithoutStage", R"({"type":"completed","durationMillis":3})", "missing field `stage`", ""},
        ReadCase{"ErrorWithNullKind",
                 R"({"type":"error","error":"e","errorKind":null,"stage":{"id":"s","stageIndex":0,"totalStages":0},"relevantStdout":[],"relevantStderr":["x"]})",
                 "",
                 R"({"type":"error","error":"e","errorKind":null,"stage":{"id":"s","stageIndex":0,"totalStages":0,"extensionName":null},"durationMillis":null,"relevantStdout":[],"relevantStderr":["x"]})"},
        ReadCase{"ErrorWithUnknownKind",
                 R"({"type":"error","error":"e","errorKind":{"type":"diskFull"},"stage":{"id":"s","stageIndex":0,"totalStages":0},"relevantStdout":[],"relevantStderr":[]})",
                 "unknown variant `diskFull`", ""},
        ReadCase{"ErrorWithoutLines",
                 R"({"type":"error","error":"e","stage":{"id":"s","stageIndex":0,"totalStages":0},"relevantStderr":[]})",
                 "missing field `relevantStdout`", ""},
        ReadCase{"DeterminateWithoutPercentage",
                 R"({"type":"processing","progress":{"type":"determinate"},"stage":{"id":"s","stageIndex":0,"totalStages":1}})",
                 "missing field `percentage`", ""},
        ReadCase{"IndeterminateIgnoresPercentage",
                 R"({"type":"processing","progress":{"type":"indeterminate","percentage":5},"stage":{"id":"s","stageIndex":0,"totalStages":1}})",
                 "",
                 R"({"type":"processing","progress":{"type":"indeterminate"},"stage":{"id":"s","stageIndex":0,"totalStages":1,"extensionName":null}})"},
        ReadCase{"NoTag", R"({"error":"e"})", "missing field `type`", ""},
        ReadCase{"UnknownTag", R"({"type":"done"})", "unknown variant `done`", ""},
        ReadCase{"NamesTheEnum", R"("idle")", "expected internally tagged enum MediaFileStatusDto", ""}),
    test_support::CaseName());

// The same tagged form for the state of the whole queue, with its own required members for each
// type.
class CombinedRead : public ::testing::TestWithParam<ReadCase> {};
TEST_P(CombinedRead, Reads) { check<MediaFilesProcessingStatus>(GetParam()); }
// filesSizeTotal of an idle state and timestampFinish of a completed one may be absent and are
// written as null. timestampStart of a processing state may not be absent. A plain number is
// refused with a message that names the type being read.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombinedRead,
    ::testing::Values(
        ReadCase{"IdleWithoutSize", R"({"type":"idle","filesCountTotal":2})", "",
                 R"({"type":"idle","filesCountTotal":2,"filesSizeTotal":null})"},
        ReadCase{"CompletedWithoutFinish",
                 R"({"type":"completed","allSharedValues":false,"filesCountCompleted":1,"filesCountFailed":0,"filesCountTotal":1,"filesSizeTotal":5,"filesSizeProcessed":5,"filesSizeCompleted":2,"timestampStart":9})",
                 "",
                 R"({"type":"completed","allSharedValues":false,"filesCountCompleted":1,"filesCountFailed":0,"filesCountTotal":1,"filesSizeTotal":5,"filesSizeProcessed":5,"filesSizeCompleted":2,"timestampStart":9,"timestampFinish":null})"},
        ReadCase{"ProcessingWithoutStart",
                 R"({"type":"processing","percentage":1.5,"filesCountCompleted":0,"filesCountTotal":1})",
                 "missing field `timestampStart`", ""},
        ReadCase{"NamesTheEnum", "5", "expected internally tagged enum MediaFilesProcessingStatus", ""}),
    test_support::CaseName());

// Sets only some members; the others keep their defaults, which the sorted text expected further
// down shows: no thumbnail, no output files, media type video and an empty object as presets
// override.
MediaFileDto sample_dto() {
  MediaFileDto dto;
  dto.id = "file_a";
  dto.inputPath = "/in/a.mp4";
  dto.inputFileSize = 10;
  // 100 / 3 has no exact single-precision value, so the digits written for it reveal whether a
  // writer worked in single or in double precision.
  dto.status = file_status::Processing{progress::Determinate{100.0f / 3.0f}, JobStage{"encode", 0, 1, "x"}};
  dto.fileSource = source::AppMenu{};
  return dto;
}

// Goes from a record to text, removes or blanks members in the parsed text, and reads it again.
TEST(StatusRecords, DtoReadsBackWithOptionalMembersAbsent) {
  const std::string written = codec::to_json_text(sample_dto());
  auto j = nlohmann::json::parse(written);
  // Two optional members are removed and a third is set to null, so both ways of leaving something
  // out are read in one go.
  j.erase("thumbnailPath");
  j.erase("outputFiles");
  j["presetsOverride"] = nullptr;
  auto back = codec::read_json<MediaFileDto>(j.dump());
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(back->thumbnailPath, std::nullopt);
  EXPECT_EQ(back->outputFiles, std::nullopt);
  // An explicit null stays null and is not replaced by the empty object that the record holds by
  // default.
  EXPECT_TRUE(back->presetsOverride.is_null());

  j.erase("hasSettingsOverride");
  // Read as a map this time: one incomplete record makes the whole map fail, and the message still
  // names the missing field.
  auto refused = codec::read_json<std::map<std::string, MediaFileDto>>(nlohmann::json{{"file_a", j}}.dump());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().render(), HasSubstr("missing field `hasSettingsOverride`"));
}

// Compares the two written orders on one record. The sorted form orders the keys at every level
// and widens the percentage to double, giving 33.33333206176758. The declared order keeps the
// shortest single-precision text, 33.333332.
TEST(StatusRecords, EventFormsSortKeysAndWidenSinglePrecision) {
  const MediaFileDto dto = sample_dto();
  EXPECT_EQ(
      to_sorted_json_text(dto).value(),
      R"({"fileSource":{"type":"APP_MENU"},"hasSettingsOverride":false,"id":"file_a","inputFileSize":10,"inputPath":"/in/a.mp4","isAudioOnly":false,"mediaType":"video","outputFiles":null,"presetsOverride":{},"status":{"progress":{"percentage":33.33333206176758,"type":"determinate"},"stage":{"extensionName":"x","id":"encode","stageIndex":0,"totalStages":1},"type":"processing"},"thumbnailPath":null})");

  // The status record carries less than the full one: thumbnailPath, isAudioOnly,
  // hasSettingsOverride and presetsOverride are not in its text.
  const FileStatus status = FileStatus::from_dto(dto);
  EXPECT_EQ(
      status.serialize_json(),
      R"({"id":"file_a","mediaType":"video","inputPath":"/in/a.mp4","inputFileSize":10,"outputFiles":null,"status":{"type":"processing","progress":{"type":"determinate","percentage":33.333332},"stage":{"id":"encode","stageIndex":0,"totalStages":1,"extensionName":"x"}},"fileSource":{"type":"APP_MENU"}})");
  // In the map form each record is an object under its file id, and the sorted, widened writing
  // applies to it again, unlike the text of the single status above.
  std::map<std::string, FileStatus> statuses{{"file_a", status}};
  EXPECT_EQ(
      codec::dump(file_statuses_to_json_value(statuses).value()),
      R"({"file_a":{"fileSource":{"type":"APP_MENU"},"id":"file_a","inputFileSize":10,"inputPath":"/in/a.mp4","mediaType":"video","outputFiles":null,"status":{"progress":{"percentage":33.33333206176758,"type":"determinate"},"stage":{"extensionName":"x","id":"encode","stageIndex":0,"totalStages":1},"type":"processing"}}})");
}

// JSON has no notation for infinity, so null is written in its place. The writer still succeeds,
// which value() relies on.
TEST(StatusRecords, NotFinitePercentagesAreNull) {
  MediaFilesProcessingStatus status{processing_status::Processing{std::numeric_limits<float>::infinity(), 0, 0, 0}};
  EXPECT_EQ(to_sorted_json_text(status).value(),
            R"({"filesCountCompleted":0,"filesCountTotal":0,"percentage":null,"timestampStart":0,"type":"processing"})");
}

// ---------------------------------------------------------------- reading a combined-state payload

struct ParseCase {
  std::string name;
  // The payload as sent: a JSON string whose content is JSON again. In the raw literals below, the
  // backslashes are therefore part of the payload.
  std::string payload;
  // An empty optional beside an empty error is a successful read that found no state. When error
  // is set, this member is not looked at.
  std::optional<MediaFilesProcessingStatus> status;
  // Empty: it reads; else the start of the message.
  std::string error;
};
class ParseCombined : public ::testing::TestWithParam<ParseCase> {};
// The first read turns the payload into text and the second turns that text into a state. A
// failure in either has its own kind of message.
TEST_P(ParseCombined, ReadsThePayloadTwice) {
  const ParseCase& c = GetParam();
  auto r = parse_media_handler_combined_state(c.payload);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().render();
    // The result itself holds an optional, so this compares the absence of a state as well as its
    // values.
    EXPECT_EQ(*r, c.status);
  } else {
    ASSERT_FALSE(r);
    // The start of the message shows which read failed, so the rows pin the prefix and not just
    // some part of the text.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error));
  }
}
// The quotes decide the outcome: "{}" in quotes is a string holding an empty object and means no
// state, while a bare {} is not a string and is refused. Broken outer JSON gives the JSON
// library's own message, whereas trouble inside the string starts with json-parse-failed. Text
// after a complete inner object is refused too, as TrailingText shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCombined,
    ::testing::Values(
        ParseCase{"NothingSentYet", R"("{}")", std::nullopt, ""},
        ParseCase{"EmptyText", R"("")", std::nullopt, ""},
        ParseCase{"Idle", R"("{\"filesCountTotal\":2,\"filesSizeTotal\":null,\"type\":\"idle\"}")",
                  MediaFilesProcessingStatus{processing_status::Idle{2, std::nullopt}}, ""},
        ParseCase{"Processing",
                  R"("{\"filesCountCompleted\":1,\"filesCountTotal\":4,\"percentage\":37.5,\"timestampStart\":7,\"type\":\"processing\"}")",
                  MediaFilesProcessingStatus{processing_status::Processing{37.5f, 1, 4, 7}}, ""},
        ParseCase{"ObjectNotString", "{}", std::nullopt, "payload-is-not-string"},
        ParseCase{"NumberNotString", "3", std::nullopt, "payload-is-not-string"},
        ParseCase{"NotJson", "{oops", std::nullopt, "[json.exception.parse_error"},
        ParseCase{"MissingMember", R"("{\"type\":\"processing\"}")", std::nullopt,
                  "json-parse-failed missing field `percentage`"},
        ParseCase{"TrailingText", R"("{\"type\":\"idle\",\"filesCountTotal\":1} x")", std::nullopt,
                  "json-parse-failed "}),
    test_support::CaseName());

}  // namespace
}  // namespace quenlo::features::mf
