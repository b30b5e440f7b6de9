// The analytics report of a presets change: the bounded summary of each
// media type's presets, the safe labels, and what is tracked when the
// snapshot or a media type's presets cannot be read.
#include <gtest/gtest.h>

#include "corvane/config/config.hpp"
#include "features/analytics/cases/media_presets.hpp"
#include "features/mediapresets/presets_support.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::analytics::cases::media_presets {
namespace {

using nlohmann::json;
namespace mp = mediapresets;

// A label survives if it has at most 64 characters drawn from letters, digits, dot, dash and
// underscore; otherwise it becomes "custom". An empty text stays empty.
TEST(SanitizeValue, KeepsShortPlainLabelsOnly) {
  // Sits exactly on the length limit: 64 characters are kept, while the case with one more becomes
  // "custom".
  const std::string allowed64(64, 'a');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"mp4", "mp4"},
      {"", ""},
      {"a-b.c_D9", "a-b.c_D9"},
      {allowed64, allowed64},
      {allowed64 + "a", "custom"},
      {"two words", "custom"},
      {"caf\u00e9", "custom"},
      {"a/b", "custom"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(sanitize_value(text), label) << text;
}

// The summary reports which custom value names are present, never their values. Names come out
// sorted, so width before height in the input gives height before width, and the unrecognised
// "other" is dropped.
TEST(PresetsSummary, EachOptionIsReducedToItsKindAndCustomValueNames) {
  struct Case {
    const char* option;
    const char* value;
    const char* summary;
  };
  // is_custom follows the raw type, not the label: "two words" is labelled "custom" yet is_custom
  // stays false. A missing or non-text type gives "unknown". A plain string serves as its own type
  // and has no custom_value_keys, while null, numbers and arrays become "non_object".
  // fileExtension is reported as file_extension.
  const std::vector<Case> cases{
      {"resolution", R"({"type":"custom","width":1,"height":2,"other":3})",
       R"({"type":"custom","is_custom":true,"has_custom_values":true,"custom_value_keys":["height","width"]})"},
      {"outputFormat", R"("mp4")", R"({"type":"mp4","is_custom":false,"has_custom_values":false})"},
      {"quality", R"({"type":"two words"})",
       R"({"type":"custom","is_custom":false,"has_custom_values":false,"custom_value_keys":[]})"},
      {"quality", R"({"type":5})",
       R"({"type":"unknown","is_custom":false,"has_custom_values":false,"custom_value_keys":[]})"},
      {"quality", R"({"width":1})",
       R"({"type":"unknown","is_custom":false,"has_custom_values":true,"custom_value_keys":["width"]})"},
      {"imagesFormat", R"({"type":"webp","fileExtension":"w"})",
       R"({"type":"webp","is_custom":false,"has_custom_values":true,"custom_value_keys":["file_extension"]})"},
      {"trim", R"({"type":"custom","start":1,"end":2,"version":3,"fps":4,"codec":5,"target_file_size":6})",
       R"({"type":"custom","is_custom":true,"has_custom_values":true,)"
       R"("custom_value_keys":["codec","end","fps","start","target_file_size","version"]})"},
      {"audio", "null", R"({"type":"non_object","is_custom":false,"has_custom_values":false})"},
      {"framerate", "30", R"({"type":"non_object","is_custom":false,"has_custom_values":false})"},
      {"codec", "[1]", R"({"type":"non_object","is_custom":false,"has_custom_values":false})"},
  };
  for (const Case& c : cases) {
    // Names the option and value in a failure, as all the rows share one assertion.
    SCOPED_TRACE(std::string(c.option) + " " + c.value);
    // Wraps the value in a presets object with a single option, because the summary is made per
    // presets object and keeps the option's name as the key.
    const json presets = {{c.option, json::parse(c.value)}};
    EXPECT_EQ(summarise_presets(presets), json({{c.option, json::parse(c.summary)}}));
  }
}

TEST(PresetsSummary, OnlyTheKnownOptionsOfAnObjectAreSummarised) {
  EXPECT_EQ(summarise_presets(json::object()), json::object());
  // The unknown option disappears without a trace, so its name does not reach the report either.
  EXPECT_EQ(summarise_presets(json::parse(R"({"unknown":"x","compatibility":"y"})")),
            json::parse(R"({"compatibility":{"type":"y","is_custom":false,"has_custom_values":false}})"));
  // Presets that are not an object at all give one "invalid" marker, unlike the empty object
  // above, which gives an empty summary.
  for (const char* text : {"[]", "\"x\"", "null"})
    EXPECT_EQ(summarise_presets(json::parse(text)), json::parse(R"({"type":"invalid"})")) << text;
}

class MediaPresetsUpdateTracking : public mp::test::PresetsFixture {
 protected:
  void SetUp() override {
    PresetsFixture::SetUp();
    put_presets_manifest();
    // The processing settings snapshot is read from this table as well as from the presets, so it
    // must exist before the case runs.
    ASSERT_TRUE(block_on(user_settings.init_table()));
  }

  // Runs the case to its end before collecting, so the returned list holds the events of the whole
  // update.
  std::vector<events::Event> track() {
    block_on(analytics_case.track_media_presets_update());
    return tracked_so_far();
  }

  // Declared ahead of user_settings and analytics_case because each later member is built from the
  // earlier ones.
  std::shared_ptr<const corvane::config::models::QuenloConfig> full_config =
      std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value());
  usersettings::storage::Storage user_settings =
      usersettings::storage::Storage::create(app_, db, *full_config).value();
  // The case gets its own copies of the three storages. The tests write through the fixture after
  // this point, and the case is expected to see those writes.
  MediaPresetsAnalytics analytics_case{app_, std::make_shared<mp::storage::Storage>(presets),
                                       std::make_shared<usersettings::storage::Storage>(user_settings),
                                       std::make_shared<remote_config_manifest::storage::Storage>(store)};
};

// Two presets with different gif palettes show that the selected one is read; the pdf entry shows
// that one unreadable media type does not stop the others.
TEST_F(MediaPresetsUpdateTracking, OneEventSummarisesTheSelectedPresetPerMediaType) {
  put(std::string(mp::storage::kItemsKey), mp::test::Items{mp::test::item("a", "A", 0), mp::test::item("b", "B", 1)});
  put(std::string(mp::storage::kSelectedIdKey), std::string("a"));
  put_text(mp::storage::Storage::reusable_media_presets_key("a", mf::MediaType::Gif), R"({"gifPalette":"p"})");
  put_text(mp::storage::Storage::reusable_media_presets_key("b", mf::MediaType::Gif), R"({"gifPalette":"other"})");
  // A stored value that is no object cannot be read (it is not completed).
  put_text(mp::storage::Storage::reusable_media_presets_key("a", mf::MediaType::Pdf), "[1]");

  const auto tracked = track();
  // The pdf failure adds an error event to the same list, so the updates are filtered out before
  // they are counted.
  std::vector<events::MediaPresetsUpdate> updates;
  for (const auto& e : tracked)
    if (const auto* update = e.get_if<events::MediaPresetsUpdate>()) updates.push_back(*update);
  ASSERT_EQ(updates.size(), 1u);
  const json& summary = updates[0].media_presets_summary;
  // Nothing is stored for video in this test, so the quality found here was filled in rather than
  // read back from a stored value.
  EXPECT_EQ(summary.at("video").at("quality"),
            json::parse(R"({"type":"high","is_custom":false,"has_custom_values":false,"custom_value_keys":[]})"));
  EXPECT_FALSE(summary.at("video").contains("format")) << "not one of the summarised options";
  EXPECT_EQ(summary.at("image").size(), 1u);
  EXPECT_EQ(summary.at("gif").at("gifPalette").at("type"), "p") << "the selected preset's";
  // The failed media type keeps its place in the summary with an error marker.
  EXPECT_EQ(summary.at("pdf"), json::parse(R"({"type":"error"})"));
  // The four entries are video, image, gif and pdf.
  EXPECT_EQ(summary.size(), 4u);
  // The failure is also tracked as an error of its own, once, beside the update event.
  EXPECT_EQ(test::errors_of(tracked, "analytics-media-presets-get-presets").size(), 1u);
}

// With items stored but no selected id, the case stops at the snapshot: the single event is the
// error and no update follows.
TEST_F(MediaPresetsUpdateTracking, NoSnapshotTracksOnlyItsError) {
  put(std::string(mp::storage::kItemsKey), mp::test::Items{mp::test::item("a", "A", 0)});
  // No selected preset: the snapshot cannot be collected.
  const auto tracked = track();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(test::errors_of(tracked, "analytics-media-presets-get-processing-settings").size(), 1u);
}

}  // namespace
}  // namespace quenlo::features::analytics::cases::media_presets
