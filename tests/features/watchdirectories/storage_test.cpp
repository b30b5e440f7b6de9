// A watched directory's settings over a real presets store: what follows the
// selected preset when the user selects another one, and the keys' form.
#include <gtest/gtest.h>

#include "features/mediapresets/presets_support.hpp"
#include "features/watchdirectories/storage.hpp"
#include "support/failure.hpp"

namespace quenlo::features::watchdirectories::storage {
namespace {

using mediapresets::test::item;
using mf::MediaType;
using nlohmann::json;
namespace fp = mf::file_params;

// Two presets, "a" selected, and a directory storage on top of them. The tests change the
// directory's settings or the selected preset, then compare the effective values with the rows
// really stored.
class DirectorySettings : public mediapresets::test::PresetsFixture {
 protected:
  void SetUp() override {
    PresetsFixture::SetUp();
    put_presets_manifest();
    ASSERT_TRUE(block_on(settings.init_table()));
    put(std::string(mediapresets::storage::kItemsKey), mediapresets::storage::Items{item("a", "A", 0), item("b", "B", 1)});
    put(std::string(mediapresets::storage::kSelectedIdKey), std::string("a"));
    // Both presets need their default parameters, because a test selects "b" later and the
    // baseline is then read from it.
    for (const char* id : {"a", "b"}) ASSERT_TRUE(block_on(presets.write_default_file_params(id)));
  }

  void put_video(const std::string& id, const std::string& text) {
    ASSERT_TRUE(block_on(presets.set_reusable_media_presets(id, MediaType::Video, json::parse(text))));
  }

  // The effective presets' text, or the failure's.
  std::string presets_of(const std::string& directory, MediaType type) {
    // JSON objects are dumped with their keys in alphabetical order, so the expected texts list
    // crf, format, fps, quality whatever order was written. A failure comes back as its text and
    // shows up in the comparison.
    const auto r = block_on(settings.get_media_presets(directory, type));
    return r ? r->dump() : r.error().render();
  }

  // A row of the directories' table as stored, or "none".
  std::string own_row(const std::string& key) {
    // Tells three results apart: a failed read gives the error's text, a missing row "none", and a
    // present row its JSON.
    const auto r = block_on(table.get<json>(key));
    return !r ? r.error().render() : *r ? (*r)->dump() : "none";
  }

  // The same table that the storage under test writes to, opened directly, so a row can be seen
  // before the preset is merged in.
  service::kv_store::KvStore table = db.table("watch_directories_settings").value();
  storage::Storage settings = Storage::create(db, "watch_directories_settings", presets).value();
};

TEST_F(DirectorySettings, AnotherSelectedPresetShowsThroughWhatTheDirectoryNeverChanged) {
  put_video("a", R"({"quality":{"type":"high","level":1},"format":"mp4","fps":24})");
  put_video("b", R"({"quality":{"type":"low","level":2},"format":"webm","fps":30})");
  // Given to "b" alone, so the file name can reach "/w" only through the change of preset.
  put(mediapresets::storage::key_output_file_name("b"), mf::OutputFileNameParams{fp::SpecificName{"named"}});

  // The whole object as the web UI shows it, with two members changed.
  ASSERT_TRUE(block_on(settings.set_media_presets(
      "/w", MediaType::Video, json::parse(R"({"quality":{"type":"custom"},"format":"mp4","fps":24,"crf":30})"))));
  ASSERT_TRUE(block_on(settings.set_output_directory("/w", fp::CustomDirectory{"/out"})));
  // A value that will equal the next preset's.
  ASSERT_TRUE(block_on(settings.set_media_presets("/v", MediaType::Video, json::parse(R"({"fps":30})"))));
  // What is stored is the difference from preset "a": format and fps were equal and are left out.
  // The level that the written quality did not mention leaves no trace either.
  EXPECT_EQ(own_row(media_presets_key("/w", MediaType::Video)), R"({"crf":30,"quality":{"type":"custom"}})");
  // Objects are merged member by member: the type comes from the directory, the level 1 from
  // preset "a".
  EXPECT_EQ(presets_of("/w", MediaType::Video),
            R"({"crf":30,"format":"mp4","fps":24,"quality":{"level":1,"type":"custom"}})");
  // fps 30 differs from the 24 of "a", so for now "/v" has a setting of its own.
  EXPECT_EQ(block_on(settings.has_directory_settings("/v", std::nullopt)), true);

  put(std::string(mediapresets::storage::kSelectedIdKey), std::string("b"));

  // The directory's crf and quality type stay, while format, fps and level now come from "b".
  EXPECT_EQ(presets_of("/w", MediaType::Video),
            R"({"crf":30,"format":"webm","fps":30,"quality":{"level":2,"type":"custom"}})");
  const auto params = block_on(settings.get_file_params("/w"));
  ASSERT_TRUE(params) << params.error().render();
  EXPECT_EQ(params->outputDirectory, mf::OutputFileDirectoryParams{fp::CustomDirectory{"/out"}});
  EXPECT_EQ(params->outputFileName, mf::OutputFileNameParams{fp::SpecificName{"named"}});
  // True for images although only the video presets were changed: the directory also has an output
  // directory of its own.
  EXPECT_EQ(block_on(settings.has_directory_settings("/w", MediaType::Image)), true);
  // What is stored for "/v" no longer changes anything.
  EXPECT_EQ(block_on(settings.has_directory_settings("/v", std::nullopt)), false);
  EXPECT_EQ(presets_of("/v", MediaType::Video), R"({"format":"webm","fps":30,"quality":{"level":2,"type":"low"}})");
}

// The directory is encoded byte by byte and without padding: "/a" becomes L2E and "/a/" becomes
// L2Ev, so a trailing slash makes a different directory. The stored rows are found by these texts,
// and a change of form would orphan them.
TEST_F(DirectorySettings, KeysCarryTheDirectoryInBase64UrlAndTheMediaTypeInLowerCase) {
  const struct {
    std::string key;
    const char* expected;
  } cases[] = {
      {directory_key_prefix("/a"), "watch_directories_directory_settings_L2E_"},
      {directory_key_prefix("/a/"), "watch_directories_directory_settings_L2Ev_"},
      // "?>" and "?" encode to the two letters of the URL-safe alphabet.
      {directory_key_prefix("/a?>"), "watch_directories_directory_settings_L2E_Pg_"},
      {directory_key_prefix("\xc3\xa9"), "watch_directories_directory_settings_w6k_"},
      {directory_key_prefix(""), "watch_directories_directory_settings__"},
      {media_presets_key("/a", MediaType::Gif), "watch_directories_directory_settings_L2E_media_presets_gif"},
      {media_presets_key("/a", MediaType::Video), "watch_directories_directory_settings_L2E_media_presets_video"},
      {output_directory_key("/a"), "watch_directories_directory_settings_L2E_output_directory"},
      {output_file_name_key("/a"), "watch_directories_directory_settings_L2E_output_file_name"},
      {input_file_behaviour_key("/a"), "watch_directories_directory_settings_L2E_input_file_behaviour"},
      {enable_copy_fs_metadata_key("/a"), "watch_directories_directory_settings_L2E_enable_copy_fs_metadata"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
}

TEST_F(DirectorySettings, AFailedBaselineFailsReadsAndWritesButNotTheReset) {
  // No selected preset: the presets store cannot answer a baseline.
  ASSERT_TRUE(block_on(presets.table().remove(std::string(mediapresets::storage::kSelectedIdKey))));
  // Even a plain read needs the baseline, since a value the directory never set is taken from the
  // selected preset.
  const auto read = block_on(settings.get_output_directory("/a"));
  ASSERT_FALSE(read);
  // Compares the beginning alone, as the rendered text goes on with the causes.
  EXPECT_TRUE(read.error().render().starts_with("watch-directories-get-baseline-file-params")) << read.error().render();
  // A write fails the same way, so nothing is stored while there is no baseline to compare it
  // with.
  const auto written = block_on(settings.set_enable_copy_fs_metadata("/a", true));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().render().starts_with("watch-directories-get-baseline-file-params"));
  // Media presets report the presets store's own failure, not the one for file parameters seen
  // above.
  EXPECT_EQ(test_support::failure_message(block_on(settings.set_media_presets("/a", MediaType::Video, json::object()))),
            "media-presets-selected-id-missing");
  EXPECT_EQ(test_support::failure_message(block_on(settings.has_directory_settings("/a", std::nullopt))),
            "watch-directories-get-baseline-file-params");
  // The reset does without a baseline, so a directory's settings can still be cleared in this
  // state.
  EXPECT_TRUE(block_on(settings.reset("/a")));
}

}  // namespace
}  // namespace quenlo::features::watchdirectories::storage
