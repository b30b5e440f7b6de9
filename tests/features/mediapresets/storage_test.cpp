// The media presets store: list order, ids, normalisation against the
// predefined presets, the popover id and the file parameter defaults.
#include <gtest/gtest.h>

#include <regex>

#include "features/mediapresets/presets_support.hpp"

namespace quenlo::features::mediapresets::test {
namespace {

using mf::MediaType;
namespace fp = mf::file_params;

// The tests call `presets` and compare its answers with the raw rows. put_two writes the list and
// the selection directly, without a start-up, so neither preset has media presets or file
// parameters until a test stores them or a call creates them.
class PresetsStore : public PresetsFixture {
 protected:
  // Two presets, "a" selected.
  void put_two() {
    put(std::string(storage::kItemsKey), Items{item("a", "A", 0), item("b", "B", 1)});
    put(std::string(storage::kSelectedIdKey), std::string("a"));
  }
};

TEST_F(PresetsStore, ItemsSortByOrderIndexThenNameThenId) {
  put(std::string(storage::kItemsKey),
      Items{item("id1", "B", 5), item("id2", "A", 5), item("id3", "C", 2), item("id5", "A", 5), item("id4", "A", 5)});
  auto items = block_on(presets.get_reusable_items());
  ASSERT_TRUE(items) << items.error().render();
  std::vector<std::string> ids;
  // The index is joined to the id to show that reading sorts but does not renumber. id3 leads with
  // 2; the four at 5 go by name, so the three named A come before id1, named B, and among
  // themselves by id.
  for (const auto& i : *items) ids.push_back(i.id + ":" + std::to_string(i.orderIndex));
  EXPECT_EQ(ids, (std::vector<std::string>{"id3:2", "id2:5", "id4:5", "id5:5", "id1:5"}));
  // Reading never rewrites the stored list.
  EXPECT_EQ(stored<Items>(std::string(storage::kItemsKey))->front().id, "id1");
}

TEST_F(PresetsStore, ItemsAreWrittenWithTheKeyAsNullAndReadWithoutIt) {
  ASSERT_TRUE(block_on(presets.set_reusable_items(Items{item("x", "X", 0)})));
  auto text = codec::to_json_text(Items{item("x", "X", 0)});
  EXPECT_EQ(text, R"([{"id":"x","displayName":"X","displayNameL10nKey":null,"orderIndex":0}])");
  // The members come in another order, one is unknown and the name key is left out. None of that
  // is an error: the unknown member is dropped and the key reads as absent.
  put_text(std::string(storage::kItemsKey), R"([{"orderIndex":3,"other":true,"displayName":"Y","id":"y"}])");
  auto items = block_on(presets.get_reusable_items());
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, Items{item("y", "Y", 3)});
}

TEST_F(PresetsStore, MissingKeysFailWithTheirIds) {
  EXPECT_EQ(block_on(presets.get_reusable_items()).error().message(), "media-presets-items-missing");
  put(std::string(storage::kItemsKey), Items{item("a", "A", 0)});
  EXPECT_EQ(block_on(presets.get_selected_reusable_id()).error().message(), "media-presets-selected-id-missing");
  // A selected id that is stored but not listed is a failure of its own, told apart from a
  // selection that was never made.
  put(std::string(storage::kSelectedIdKey), std::string("gone"));
  EXPECT_EQ(block_on(presets.get_selected_reusable_id()).error().message(), "media-presets-item-missing");
  // orderIndex is required. A list without it fails to read as a whole and is not given a default.
  put_text(std::string(storage::kItemsKey), R"([{"id":"a","displayName":"A"}])");
  auto broken = block_on(presets.get_reusable_items());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "kv-store-get-deserialize key=media_presets_reusable_items");
}

TEST_F(PresetsStore, NewIdsHaveTenLettersOrDigits) {
  const std::regex form("^preset_[A-Za-z0-9]{10}$");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(storage::new_reusable_id(), form));
}

TEST_F(PresetsStore, NormalisationAddsOnlyMissingTopLevelMembers) {
  // The defaults overlap with the rows stored below. For video, a stays 1 rather than 2 and b is
  // added whole. For image, b is there already, so its empty object stays empty and c is not
  // merged into it; the member "own", unknown to the defaults, is kept.
  put_presets_manifest(R"({"video":{"a":2,"b":{"c":1}},"image":{"b":{"c":1}},"gif":{},"pdf":{}})");
  put_two();
  const std::string video_key = storage::Storage::reusable_media_presets_key("a", MediaType::Video);
  const std::string image_key = storage::Storage::reusable_media_presets_key("a", MediaType::Image);
  EXPECT_EQ(video_key, "media_presets_reusable_a_Video");
  put_text(video_key, R"({"a":1})");
  put_text(image_key, R"({"b":{},"own":true})");

  auto video = block_on(presets.get_reusable_media_presets("a", MediaType::Video));
  ASSERT_TRUE(video) << video.error().render();
  EXPECT_EQ(*video, json::parse(R"({"a":1,"b":{"c":1}})"));
  EXPECT_EQ(*stored<json>(video_key), *video) << "the completed object is written back";

  auto image = block_on(presets.get_reusable_media_presets("a", MediaType::Image));
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, json::parse(R"({"b":{},"own":true})"));

  // A missing object is created from the predefined value.
  auto gif = block_on(presets.get_reusable_media_presets("b", MediaType::Gif));
  ASSERT_TRUE(gif);
  EXPECT_EQ(*stored<json>(storage::Storage::reusable_media_presets_key("b", MediaType::Gif)), json::object());
}

TEST_F(PresetsStore, ArrayPresetsFailAndStayStored) {
  put_presets_manifest();
  put_two();
  const std::string key = storage::Storage::reusable_media_presets_key("a", MediaType::Pdf);
  put_text(key, "[1]");
  auto r = block_on(presets.get_reusable_media_presets("a", MediaType::Pdf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"media-presets-normalize-reusable",
                                                         "media-presets-normalize-presets-not-object"}));
  // The failed call leaves the row as it was, so a value of the wrong shape is reported again next
  // time instead of being lost.
  EXPECT_EQ(*stored<json>(key), json::parse("[1]"));
  EXPECT_EQ(block_on(presets.normalize_all_reusable_media_presets()).error().message(),
            "media-presets-normalize-reusable");
}

TEST_F(PresetsStore, PredefinedPresetsAreReadFirstAndMustBeObjects) {
  // The stored object would do on its own, yet the call fails below: the predefined presets are
  // needed for the comparison and are read whether or not anything is missing.
  put_two();
  put_text(storage::Storage::reusable_media_presets_key("a", MediaType::Video), R"({"quality":1})");
  auto no_manifest = block_on(presets.get_reusable_media_presets("a", MediaType::Video));
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().message(), "predefined-presets-storage-get-presets");

  put_presets_manifest(R"({"video":[],"image":{},"gif":{},"pdf":{}})");
  EXPECT_EQ(block_on(presets.get_reusable_media_presets("a", MediaType::Video)).error().chain().back(),
            "media-presets-normalize-predefined-not-object");
  // The image defaults are a valid object here, so the reading of them passes and the unknown
  // preset id is what fails.
  EXPECT_EQ(block_on(presets.get_reusable_media_presets("zz", MediaType::Image)).error().message(),
            "media-presets-item-missing");
}

TEST_F(PresetsStore, NormalizeWithPredefinedWritesNothing) {
  put_presets_manifest();
  // The object is handed over by the caller and belongs to no listed preset. Its format stays and
  // the missing quality comes from the defaults; the result is only returned.
  auto r = block_on(presets.normalize_with_predefined(json::parse(R"({"format":"webm"})"), MediaType::Video));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"({"format":"webm","quality":{"type":"high"}})"));
  auto bad = block_on(presets.normalize_with_predefined(json("text"), MediaType::Video));
  EXPECT_EQ(bad.error().message(), "media-presets-normalize-with-predefined");
}

TEST_F(PresetsStore, DanglingPopoverIdAnswersNoneAndIsDeleted) {
  put_presets_manifest();
  put_two();
  // The id names no listed preset. Reading it cleans up: the answer is none and the row is
  // deleted, so the stale id cannot return with a later read.
  put(std::string(storage::kPopoverIdKey), std::string("deleted"));
  auto id = block_on(presets.get_popover_reusable_id());
  ASSERT_TRUE(id) << id.error().render();
  EXPECT_FALSE(*id);
  EXPECT_FALSE(stored<std::string>(std::string(storage::kPopoverIdKey)));

  // The two directories differ so that the answer shows which preset it came from. With no popover
  // id the settings are those of the selected preset, a, hence "/sel"; once b is set they are
  // "/pop".
  put(storage::key_output_directory("a"), mf::OutputFileDirectoryParams(fp::CustomDirectory{"/sel"}));
  put(storage::key_output_directory("b"), mf::OutputFileDirectoryParams(fp::CustomDirectory{"/pop"}));
  auto settings = block_on(presets.get_popover_reusable_settings(MediaType::Video));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->second.outputDirectory, mf::OutputFileDirectoryParams(fp::CustomDirectory{"/sel"}));

  ASSERT_TRUE(block_on(presets.set_popover_reusable_id(std::string("b"))));
  settings = block_on(presets.get_popover_reusable_settings(MediaType::Video));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->second.outputDirectory, mf::OutputFileDirectoryParams(fp::CustomDirectory{"/pop"}));
  EXPECT_EQ(block_on(presets.set_popover_reusable_id(std::string("nope"))).error().message(),
            "media-presets-item-missing");
  ASSERT_TRUE(block_on(presets.set_popover_reusable_id(std::nullopt)));
  EXPECT_FALSE(*block_on(presets.get_popover_reusable_id()));
}

TEST_F(PresetsStore, FileParametersFallBackToDefaults) {
  put_two();
  // Neither preset has parameter rows, so the four values are defaults made while reading. The
  // preset itself must exist: an unknown id fails and gets no defaults.
  auto params = block_on(presets.get_file_params("a"));
  ASSERT_TRUE(params) << params.error().render();
  EXPECT_EQ(codec::to_json_text(*params),
            R"({"outputDirectory":{"type":"sameAsInput"},)"
            R"("outputFileName":{"type":"buildFromPattern","pattern":"{input} {counter}"},)"
            R"("inputFileBehaviour":{"type":"keep"},"enableCopyFsMetadata":false})");
  EXPECT_EQ(block_on(presets.get_file_params("zz")).error().message(), "media-presets-item-missing");
}

TEST_F(PresetsStore, StoredNullIsAnErrorAndAMissingRowIsAbsent) {
  put_two();
  // A row holding the text null is present, so it is decoded and fails. Only an absent row counts
  // as no value.
  put_text(storage::key_output_file_name("a"), "null");
  auto r = block_on(presets.get_output_file_name("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kv-store-get-deserialize key=media_presets_reusable_a_output_file_name");
  // The type member picks the alternative, and it may come after the members that belong to it.
  put_text(storage::key_output_file_name("b"), R"({"name":"x","type":"specificName"})");
  EXPECT_EQ(*block_on(presets.get_output_file_name("b")), mf::OutputFileNameParams(fp::SpecificName{"x"}));
}

}  // namespace
}  // namespace quenlo::features::mediapresets::test
