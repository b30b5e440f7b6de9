/*
 * Reads manifests from JSON5 and from plain JSON, and checks either the refusal message or the
 * decoded value together with the JSON text it is written back as. cases() builds a table of
 * ReadCase records, and the one parameterised test runs each of them through the reader its syntax
 * selects. Most texts come from document(), which yields a complete valid manifest with single
 * sections replaced, dropped or added, so a case spells out only what it is about. Accepted texts
 * also go through a second read and write, which must change nothing. A separate test covers
 * comments and trailing commas.
 */
#include "features/remote_config_manifest/models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "features/remote_config_manifest/manifest_texts.hpp"
#include "support/failure.hpp"

namespace quenlo::features::remote_config_manifest {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using test::document;
using test::Sections;

// A dependency's record with one member replaced, dropped or added.
std::string dependency(const Sections& changes) {
  // The values are raw JSON text and not plain strings, which is why a string carries its own
  // inner quotes. This lets a change put in null, an object or even broken structure.
  const Sections members = {
      {"name", R"("ffmpeg")"},
      {"description", R"("Media tool")"},
      {"download_url", R"("https://a.test/f.zip")"},
      {"download_fallback_url", R"("https://b.test/f.zip")"},
      {"download_sha256", R"("ab12")"},
      {"archive_path", R"("bin/ffmpeg")"},
      {"healthcheck", R"({"args":[],"exit_code":0})"},
  };
  // The platform key has to stay the one that first_executable and the dependency cases look up.
  // PlatformKeyTwiceKeepsTheLater also relies on the exact length of this opening text.
  return R"({"linux-x64":{"executables":[)" + test::object(members, changes) + "]}}";
}

// Both at() calls throw on a missing platform or an empty list, so a wrong document fails the test
// instead of reading out of bounds. The reference points into `m` and is valid only as long as it
// is.
const ExecutableDependency& first_executable(const RemoteConfigManifest& m) {
  return m.dependencies_sideloaded.at("linux-x64").executables.at(0);
}

// Json5 stands for the fetched text and Json for the stored one. The choice changes more than
// syntax: a job count of 2.9 becomes 2 in the first and is refused in the second.
enum class Syntax { Json5, Json };

// An aggregate that `ok` and `refused` fill by position, so reordering the members means changing
// both helpers.
struct ReadCase {
  std::string name;
  Syntax syntax;
  std::string text;
  // Either the reading fails with a message holding `error`, or `check` looks
  // at the document and its stored text.
  std::string error;
  // Empty in refused cases. It must be set whenever `error` is empty, because the test then calls
  // it, and calling an empty std::function throws.
  std::function<void(const RemoteConfigManifest&, const std::string& stored)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Both readers return the same result type, so the test body needs no further branch on the
// syntax.
Result<RemoteConfigManifest> read(const ReadCase& c) {
  return c.syntax == Syntax::Json5 ? read_manifest_json5(c.text) : read_manifest_json(c.text);
}

class ManifestReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ManifestReading, FollowsTheDocumentRules) {
  const ReadCase& c = GetParam();
  auto manifest = read(c);
  // An empty `error` is what marks a case as expected to succeed.
  if (!c.error.empty()) {
    // The streamed text is evaluated only if the assertion fails, that is when a manifest does
    // exist, so the dereference is valid there. The same holds in reverse for error() in the
    // ASSERT_TRUE checks.
    ASSERT_FALSE(manifest) << write_manifest_json(*manifest);
    EXPECT_THAT(manifest.error().message(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(manifest) << manifest.error().render();
  const std::string stored = write_manifest_json(*manifest);
  // A failed ASSERT inside `check` returns from that function only, so the round trip below still
  // runs.
  c.check(*manifest, stored);

  // The stored text reads back with the JSON reading and writes the same text.
  auto again = read_manifest_json(stored);
  ASSERT_TRUE(again) << again.error().render() << "\n" << stored;
  // Texts are compared as well as values, because this comparison also works for a threshold that
  // the stored form cannot hold.
  EXPECT_EQ(write_manifest_json(*again), stored);
  const auto& threshold = manifest->result_size_explanation_banner_threshold_percent;
  // A NaN or infinite threshold is written as null and reads back as no value, so the two
  // manifests differ by design: Infinity on one side, nullopt on the other. NaN would not even
  // equal itself. For these cases the text comparison above has to do.
  if (!threshold || std::isfinite(*threshold)) {
    EXPECT_EQ(*again, *manifest);
  }
}

std::vector<ReadCase> cases() {
  std::vector<ReadCase> out;
  // `check` is taken as auto because each lambda has a type of its own; it turns into the
  // std::function when the record is built.
  const auto ok = [&](std::string name, Syntax syntax, std::string text, auto check) {
    out.push_back({std::move(name), syntax, std::move(text), "", std::move(check)});
  };
  // The message is matched as a substring, so a case gives only the part that matters and can
  // leave out any position or context around it.
  const auto refused = [&](std::string name, Syntax syntax, std::string text, std::string error) {
    out.push_back({std::move(name), syntax, std::move(text), std::move(error), nullptr});
  };

  ok("WholeDocumentInDeclarationOrder", Syntax::Json, document(), [](const auto& m, const std::string& stored) {
    // The values follow the order video, image, gif, pdf, the same order the stored text shows
    // further down: image is 4 and gif is 2.
    EXPECT_EQ(m.media_type_default_concurrent_jobs, (MediaTypeDefaultConcurrentJobsConfig{1, 4, 2, 3}));
    EXPECT_EQ(m.result_size_explanation_banner_threshold_percent, 90.5);
    EXPECT_EQ(first_executable(m).healthcheck.combined_output_regex, "ffmpeg version");
    EXPECT_EQ(m.predefined_presets.pdf, nullptr);
    EXPECT_EQ(m.media_types_mapping.at("png"), mf::MediaType::Image);
    // starts_with and the long fragments below pin the order of the keys as well as their values,
    // since neighbouring members must appear side by side. Swapping two fields in the writer
    // breaks them.
    EXPECT_TRUE(stored.starts_with(R"({"analytics_client_filters":{"disallow_analytics_regex":"desktop\\.quenlo\\.x"},)"
                                   R"("about":{"about_metadata":{"copyright":"(c) Quenlo","credits":null},"items":[)"
                                   R"({"type":"url","id":"docs","title":"Docs","url_title":"Read",)"
                                   R"("url":"https://docs.test","include_in_app_menu_help":true,)"
                                   R"("include_in_primary_menu":null,"include_in_about":false},)"
                                   R"({"type":"text","id":null,"title":"Thanks","text":"To all","include_in_about":null}]},)"
                                   R"("js_platform":{"platform_tools_global_symbol":"__tools",)"))
        << stored;
    EXPECT_THAT(stored, HasSubstr(R"("media_type_default_concurrent_jobs":{"video":1,"image":4,"gif":2,"pdf":3},)"
                                  R"("quality_size_retry_order":["high","medium"],)"));
    EXPECT_THAT(stored, HasSubstr(R"("result_size_explanation_banner_threshold_percent":90.5,"presets_options":)"));
    EXPECT_THAT(stored, HasSubstr(R"("download_sha256":"ab12","archive_path":"bin/ffmpeg","healthcheck":{"args":)"
                                  R"(["-version"],"exit_code":0,"combined_output_regex":"ffmpeg version"}})"));
  });

  // ---- the document and its sections
  for (std::string value : {"null", ""}) {
    // The empty string stands for leaving the key out: it becomes nullopt, which drops the member,
    // while "null" is pasted in as the value. Both must end as no threshold.
    ok(value.empty() ? "ThresholdMissingIsStoredAsNull" : "ThresholdNullIsStoredAsNull", Syntax::Json5,
       document({{"result_size_explanation_banner_threshold_percent",
                  value.empty() ? std::nullopt : std::optional(value)}}),
       [](const auto& m, const std::string& stored) {
         EXPECT_EQ(m.result_size_explanation_banner_threshold_percent, std::nullopt);
         EXPECT_THAT(stored, HasSubstr(R"("result_size_explanation_banner_threshold_percent":null)"));
       });
  }
  for (std::string value : {"NaN", "Infinity", "-Infinity"})
    ok("Threshold" + std::string(value[0] == '-' ? "MinusInfinity" : value) + "IsStoredAsNull", Syntax::Json5,
       document({{"result_size_explanation_banner_threshold_percent", value}}),
       [](const auto& m, const std::string& stored) {
         // The number is kept as read and only writing loses it. value() throws if the threshold
         // is absent, so a reader that turned NaN into nothing would fail here.
         EXPECT_FALSE(std::isfinite(m.result_size_explanation_banner_threshold_percent.value()));
         EXPECT_THAT(stored, HasSubstr(R"("result_size_explanation_banner_threshold_percent":null)"));
         EXPECT_EQ(read_manifest_json(stored)->result_size_explanation_banner_threshold_percent, std::nullopt);
       });
  // The key must be present even though its value may be null, as the generic value cases further
  // down show.
  refused("MissingPresetsOptions", Syntax::Json5, document({{"presets_options", std::nullopt}}),
          "missing field `presets_options`");
  refused("MissingAbout", Syntax::Json, document({{"about", std::nullopt}}), "missing field `about`");
  // Null does not count as an empty section, and no default takes its place.
  refused("NullConcurrentJobs", Syntax::Json5, document({{"media_type_default_concurrent_jobs", "null"}}),
          "invalid type: null, expected struct MediaTypeDefaultConcurrentJobsConfig");
  // A missing pattern takes the built-in default, while an explicit null in the next case switches
  // the filter off. The two must stay apart, unlike the threshold, where missing and null mean the
  // same.
  ok("EmptyFiltersTakeTheDefaultPattern", Syntax::Json5, document({{"analytics_client_filters", "{}"}}),
     [](const auto& m, const std::string& stored) {
       EXPECT_EQ(m.analytics_client_filters.disallow_analytics_regex,
                 std::string(analytics::kDefaultDisallowAnalyticsRegex));
       // The pattern holds one backslash before each dot; JSON escaping doubles it in the stored
       // text.
       EXPECT_THAT(stored, HasSubstr(R"({"analytics_client_filters":{"disallow_analytics_regex":"desktop\\.quenlo\\.)"
                                     R"(window_event|)"));
     });
  ok("NullFilterMeansNoFilter", Syntax::Json5, document({{"analytics_client_filters", R"({"disallow_analytics_regex":null})"}}),
     [](const auto& m, const std::string& stored) {
       EXPECT_EQ(m.analytics_client_filters.disallow_analytics_regex, std::nullopt);
       EXPECT_THAT(stored, HasSubstr(R"({"analytics_client_filters":{"disallow_analytics_regex":null})"));
     });
  // Map keys are case-sensitive, so mp4 and MP4 are two entries. For a repeated key the last value
  // wins: png is first image, then gif, and ends as Gif. Repeated fields of a struct are refused
  // instead, as in ConcurrentJobsKeyTwice.
  ok("MappingKeepsBothCasesAndTheLaterDuplicate", Syntax::Json5,
     document({{"media_types_mapping", R"({mp4: 'video', MP4: "video", png: "image", png: "gif"})"}}),
     [](const auto& m, const std::string&) {
       EXPECT_EQ(m.media_types_mapping, (std::map<std::string, mf::MediaType>{
                                            {"MP4", mf::MediaType::Video},
                                            {"mp4", mf::MediaType::Video},
                                            {"png", mf::MediaType::Gif}}));
     });
  ok("EmptyMapping", Syntax::Json, document({{"media_types_mapping", "{}"}}),
     [](const auto& m, const std::string& stored) {
       EXPECT_TRUE(m.media_types_mapping.empty());
       EXPECT_THAT(stored, HasSubstr(R"("media_types_mapping":{},)"));
     });
  // Media type names are matched in lower case only. This case and the next check that for both
  // syntaxes, each with a different wrong spelling.
  refused("CapitalisedMediaType", Syntax::Json5, document({{"media_types_mapping", R"({"mp4":"Video"})"}}),
          "Video");
  refused("UpperCaseMediaTypeInStoredJson", Syntax::Json, document({{"media_types_mapping", R"({"mp4":"VIDEO"})"}}),
          "VIDEO");
  // "Video" is just an unknown key and is skipped, so the error is about the lower-case field that
  // is then missing.
  refused("ConcurrentJobsKeyInWrongCase", Syntax::Json5,
          document({{"media_type_default_concurrent_jobs", R"({"Video":1,"image":1,"gif":1,"pdf":1})"}}),
          "missing field `video`");
  refused("ConcurrentJobsKeyTwice", Syntax::Json5,
          document({{"media_type_default_concurrent_jobs", R"({"video":1,"video":2,"image":1,"gif":1,"pdf":1})"}}),
          "duplicate field `video`");

  // ---- integers: truncated and clamped in the fetched text, exact in the stored JSON
  ok("FetchedConcurrencyIsTruncatedAndClamped", Syntax::Json5,
     document({{"media_type_default_concurrent_jobs", R"({video: 2.9, image: -1, gif: NaN, pdf: 1e30,})"}}),
     [](const auto& m, const std::string&) {
       // Fractions are cut off, not rounded, so 2.9 gives 2. The value -1 is raised to 0, NaN
       // becomes 0, and 1e30 is lowered to the largest 64-bit unsigned number.
       EXPECT_EQ(m.media_type_default_concurrent_jobs,
                 (MediaTypeDefaultConcurrentJobsConfig{2, 0, 0, std::numeric_limits<std::uint64_t>::max()}));
     });
  // The leniency covers numbers only: a digit in quotes is not converted, even in the fetched
  // text.
  refused("FetchedConcurrencyAsText", Syntax::Json5,
          document({{"media_type_default_concurrent_jobs", R"({"video":"2","image":1,"gif":1,"pdf":1})"}}),
          "invalid type: string \"2\", expected u64");
  refused("StoredConcurrencyWithFraction", Syntax::Json,
          document({{"media_type_default_concurrent_jobs", R"({"video":2.9,"image":1,"gif":1,"pdf":1})"}}),
          "invalid type: floating point `2.9`, expected u64");
  // A whole number outside the range is an invalid value, whereas the fraction above is an invalid
  // type.
  refused("StoredConcurrencyBelowZero", Syntax::Json,
          document({{"media_type_default_concurrent_jobs", R"({"video":-1,"image":1,"gif":1,"pdf":1})"}}),
          "invalid value: integer `-1`, expected u64");
  // The section is written by hand in front of a document that lacks it. substr(1) removes that
  // document's opening brace so that its members carry on in the same object; this relies on the
  // text beginning with the brace.
  ok("FetchedExitCodesAreTruncatedAndClamped", Syntax::Json5,
     R"({"dependencies_sideloaded":{"linux-x64":{"executables":[)" +
         std::string(R"({name:"a",description:"",download_url:"",download_fallback_url:"",download_sha256:"",)"
                     R"(archive_path:"",healthcheck:{args:[],exit_code:1.7}},)") +
         R"({name:"a",description:"",download_url:"",download_fallback_url:"",download_sha256:"",)"
         R"(archive_path:"",healthcheck:{args:[],exit_code:3000000000}},)"
         R"({name:"b",description:"",download_url:"",download_fallback_url:"",download_sha256:"",)"
         R"(archive_path:"",healthcheck:{args:[],exit_code:-1}}]}},)" +
         document({{"dependencies_sideloaded", std::nullopt}}).substr(1),
     [](const auto& m, const std::string&) {
       const auto& list = m.dependencies_sideloaded.at("linux-x64").executables;
       // Stops here on a wrong count, since the lines below index the list directly.
       ASSERT_EQ(list.size(), 3u);
       EXPECT_EQ(list[0].healthcheck.exit_code, 1);
       // 3000000000 does not fit a signed 32-bit integer and is lowered to its maximum. Exit codes
       // are signed, so the -1 below stays as it is, unlike a negative job count.
       EXPECT_EQ(list[1].healthcheck.exit_code, 2147483647);
       EXPECT_EQ(list[2].healthcheck.exit_code, -1);
       EXPECT_EQ(list[0].name, list[1].name) << "both executables of one name are kept, in order";
     });
  // The same number that the fetched form clamps is an error in the stored form.
  refused("StoredExitCodeOutOfRange", Syntax::Json,
          document({{"dependencies_sideloaded", dependency({{"healthcheck", R"({"args":[],"exit_code":3000000000})"}})}}),
          "invalid value: integer `3000000000`, expected i32");

  // ---- generic values and unknown keys
  for (std::string value : {R"("a text")", "7", "null"})
    ok("GenericValuesHeldAsGiven" + std::string(value == "7" ? "Number" : value == "null" ? "Null" : "Text"),
       Syntax::Json5, document({{"quality_size_retry_skip_scenarios", value}, {"presets_options", value}}),
       [value](const auto& m, const std::string& stored) {
         // `value` is captured by copy because the check runs long after the loop that made it has
         // ended.
         EXPECT_EQ(m.presets_options, json::parse(value));
         // The trailing comma makes sure the stored value ends where the given one does.
         EXPECT_THAT(stored, HasSubstr("\"quality_size_retry_skip_scenarios\":" + value + ","));
         EXPECT_THAT(stored, HasSubstr("\"presets_options\":" + value + ","));
       });
  // Numbers without a fractional part are stored as integers, whatever their spelling: 0x10
  // becomes 16, 1e3 becomes 1000 and 0.0 becomes 0, also inside arrays. 1e30 is too large for a
  // 64-bit integer and stays a floating-point number, as does 2.5.
  ok("WholeNumbersInGenericValuesStayIntegers", Syntax::Json5,
     document({{"presets_options", R"({a: 80, b: 0x10, c: -3, d: 2.5, e: 1e3, f: 1e30, h: [0.0]})"}}),
     [](const auto& m, const std::string& stored) {
       // The type is checked explicitly because nlohmann's json treats 80 and 80.0 as equal.
       EXPECT_EQ(m.presets_options["a"].type(), json::value_t::number_unsigned);
       EXPECT_THAT(stored, HasSubstr(R"("presets_options":{"a":80,"b":16,"c":-3,"d":2.5,"e":1000,"f":1e30,"h":[0]})"));
     });
  // One unknown key is planted at each of several depths: top level, section, executable,
  // healthcheck, metadata, item and about.
  ok("FutureKeysAreSkippedEverywhere", Syntax::Json5,
     document({{"future_section", R"({"deep":[1,{"x":null}]})"},
               {"js_platform", R"({platform_tools_global_symbol:"a",console_bridge_global_symbol:"b",)"
                               R"(sleep_bridge_global_symbol:"c",platform_tools_code:"d",extra:1})"},
               {"dependencies_sideloaded",
                dependency({{"mirror", R"("x")"}, {"healthcheck", R"({"args":[],"exit_code":0,"timeout":5})"}})},
               {"about", R"({"about_metadata":{"copyright":null,"credits":null,"year":2024},"items":[)"
                         R"({"title":"T","text":"B","colour":"red","type":"text"}],"layout":"grid"})"}}),
     [](const auto&, const std::string& stored) {
       // The names are searched for in the whole stored text, so none of them may occur in a known
       // key or value of the base document.
       for (const char* key : {"future_section", "extra", "mirror", "timeout", "year", "colour", "layout"})
         EXPECT_THAT(stored, ::testing::Not(HasSubstr(key)));
     });

  // ---- dependencies
  ok("EmptyPlatformMap", Syntax::Json5, document({{"dependencies_sideloaded", "{}"}}),
     [](const auto& m, const std::string& stored) {
       EXPECT_TRUE(m.dependencies_sideloaded.empty());
       EXPECT_THAT(stored, HasSubstr(R"("dependencies_sideloaded":{},)"));
     });
  // The first entry has an empty list and the second holds one executable, so a size of 1 shows
  // that the later one counts. The substr cuts off the opening that dependency() produces, since
  // the same opening is already written by hand here.
  ok("PlatformKeyTwiceKeepsTheLater", Syntax::Json5,
     document({{"dependencies_sideloaded", R"({"linux-x64":{"executables":[]},"linux-x64":{"executables":[)" +
                                               dependency({}).substr(std::string(R"({"linux-x64":{"executables":[)").size())}}),
     [](const auto& m, const std::string&) {
       EXPECT_EQ(m.dependencies_sideloaded.at("linux-x64").executables.size(), 1u);
     });
  refused("ExecutableWithoutDescription", Syntax::Json5,
          document({{"dependencies_sideloaded", dependency({{"description", std::nullopt}})}}),
          "missing field `description`");
  refused("ExecutableWithoutHealthcheck", Syntax::Json,
          document({{"dependencies_sideloaded", dependency({{"healthcheck", std::nullopt}})}}),
          "missing field `healthcheck`");
  // The replacement text carries a second member: pasted after the key it gives
  // "name":"a","name":"b".
  refused("ExecutableNameTwice", Syntax::Json5,
          document({{"dependencies_sideloaded", dependency({{"name", R"("a","name":"b")"}})}}),
          "duplicate field `name`");
  // These legacy keys are left out when they have no value, be it null or missing. Other optional
  // members, such as combined_output_regex, are written as null.
  ok("LegacyKeysOmittedWhenAbsent", Syntax::Json5,
     document({{"dependencies_sideloaded",
                dependency({{"macos_legacy_download_url", "null"}, {"macos_legacy_download_sha256", R"("cd34")"}})}}),
     [](const auto& m, const std::string& stored) {
       EXPECT_EQ(first_executable(m).macos_legacy_download_url, std::nullopt);
       EXPECT_THAT(stored, HasSubstr(R"("download_sha256":"ab12","macos_legacy_download_sha256":"cd34",)"
                                     R"("archive_path":"bin/ffmpeg","healthcheck":{"args":[],"exit_code":0,)"
                                     R"("combined_output_regex":null}})"));
       // Neither absent key's name contains the other, so each needs a check of its own.
       EXPECT_THAT(stored, ::testing::Not(HasSubstr("macos_legacy_download_url")));
       EXPECT_THAT(stored, ::testing::Not(HasSubstr("macos_legacy_download_fallback_url")));
     });
  ok("NullRegexIsStoredAsNull", Syntax::Json5,
     document({{"dependencies_sideloaded",
                dependency({{"healthcheck", R"({"args":[],"exit_code":0,"combined_output_regex":null})"}})}}),
     [](const auto& m, const std::string& stored) {
       EXPECT_EQ(first_executable(m).healthcheck.combined_output_regex, std::nullopt);
       EXPECT_THAT(stored, HasSubstr(R"("combined_output_regex":null)"));
     });
  // Null is accepted only for optional members; a required text refuses it and does not become
  // empty.
  refused("NullForARequiredText", Syntax::Json5,
          document({{"dependencies_sideloaded", dependency({{"archive_path", "null"}})}}),
          "invalid type: null, expected a string");

  // ---- about
  ok("EmptyMetadataAndItems", Syntax::Json5, document({{"about", R"({about_metadata: {}, items: []})"}}),
     [](const auto& m, const std::string& stored) {
       // Empty metadata and an empty list decode to the same value as a default-constructed
       // section.
       EXPECT_EQ(m.about, AboutRemoteConfig{});
       EXPECT_THAT(stored, HasSubstr(R"("about":{"about_metadata":{"copyright":null,"credits":null},"items":[]},)"));
     });
  // An empty object is fine here, as the case above shows, but null is not.
  refused("NullMetadata", Syntax::Json5, document({{"about", R"({"about_metadata":null,"items":[]})"}}),
          "invalid type: null, expected struct AboutMetadata");
  refused("MissingMetadata", Syntax::Json5, document({{"about", R"({"items":[]})"}}), "missing field `about_metadata`");
  refused("MissingItems", Syntax::Json, document({{"about", R"({"about_metadata":{}})"}}), "missing field `items`");
  refused("MetadataKeyTwice", Syntax::Json5,
          document({{"about", R"({"about_metadata":{"credits":"a","credits":"b"},"items":[]})"}}),
          "duplicate field `credits`");
  refused("TagInWrongCase", Syntax::Json5,
          document({{"about", R"({"about_metadata":{},"items":[{"type":"URL","title":"t","url_title":"u","url":"x"}]})"}}),
          "unknown variant `URL`, expected `url` or `text`");
  refused("ItemWithoutTag", Syntax::Json5,
          document({{"about", R"({"about_metadata":{},"items":[{"title":"t","text":"x"}]})"}}), "missing field `type`");
  refused("TagTwice", Syntax::Json5,
          document({{"about", R"({"about_metadata":{},"items":[{"type":"text","type":"text","title":"t","text":"x"}]})"}}),
          "duplicate field `type`");
  // Only the start of the message is given, so the rest of its wording is left open.
  refused("TagNotAString", Syntax::Json,
          document({{"about", R"({"about_metadata":{},"items":[{"type":0,"title":"t","text":"x"}]})"}}),
          "invalid type");
  refused("UrlWithNullTitle", Syntax::Json5,
          document({{"about", R"({"about_metadata":{},"items":[{"type":"url","title":null,"url_title":"u","url":"x"}]})"}}),
          "invalid type: null, expected a string");
  // The tag may follow the fields it governs, so the reader cannot count on knowing the variant
  // when it meets the first member. Null (id) and missing (include_in_primary_menu) both give no
  // value.
  ok("TagLastAndAbsentOptionals", Syntax::Json5,
     document({{"about", R"({"about_metadata":{},"items":[{"title":"t","url_title":"u","url":"x","id":null,)"
                         R"("include_in_about":true,"type":"url"}]})"}}),
     [](const auto& m, const std::string& stored) {
       const auto& item = std::get<about_item::Url>(m.about.items.at(0));
       EXPECT_EQ(item.id, std::nullopt);
       EXPECT_EQ(item.include_in_primary_menu, std::nullopt);
       // On writing, the tag comes first wherever it stood in the input.
       EXPECT_THAT(stored, HasSubstr(R"("items":[{"type":"url","id":null,"title":"t","url_title":"u","url":"x",)"
                                     R"("include_in_app_menu_help":null,"include_in_primary_menu":null,)"
                                     R"("include_in_about":true}]})"));
     });
  // `url` is a field of one variant and merely an unknown key in the other, and `text` the other
  // way round, so neither causes an error.
  ok("KeysOfTheOtherVariantAreSkipped", Syntax::Json5,
     document({{"about", R"({"about_metadata":{},"items":[{"type":"text","title":"t","text":"x","url":"u"},)"
                         R"({"type":"url","title":"t","url_title":"u","url":"x","text":"y"}]})"}}),
     [](const auto& m, const std::string&) {
       EXPECT_EQ(std::get<about_item::Text>(m.about.items.at(0)).text, "x");
       EXPECT_EQ(std::get<about_item::Url>(m.about.items.at(1)).url, "x");
     });
  return out;
}

// Case names become part of the test names, so they must be unique and consist of letters, digits
// and underscores. That is why the loops above build names such as MinusInfinity.
INSTANTIATE_TEST_SUITE_P(Cases, ManifestReading, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ManifestJson5, SyntaxOfTheFetchedTextIsAcceptedAndDropped) {
  // Taking size minus 2 characters from position 1 strips the outer braces, so that a comment can
  // go in front and a trailing comma behind the last member.
  const std::string text = "// the manifest\n{\n" + document().substr(1, document().size() - 2) +
                           ",\n  /* a trailing comma */\n}\n";
  auto manifest = read_manifest_json5(text);
  ASSERT_TRUE(manifest) << manifest.error().render();
  auto plain = read_manifest_json(document());
  ASSERT_TRUE(plain) << plain.error().render();
  // Comparing with the plain reading of the same document shows that the added syntax leaves no
  // trace in the value.
  EXPECT_EQ(*manifest, *plain);
  // JSON5 syntax is refused in the stored form.
  EXPECT_EQ(test_support::failure_message(read_manifest_json(text)), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace quenlo::features::remote_config_manifest
