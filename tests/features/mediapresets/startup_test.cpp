// The store's start-up, its reactions to configuration changes, the state of
// the web UI and the shared data document that all of them keep up to date.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "features/mediapresets/presets_support.hpp"

namespace quenlo::features::mediapresets::test {
namespace {

using corvane::config_change::ChangeKind;
using mf::MediaType;

// Reads the expected document from the fixture folder and puts the preset's generated id in place
// of the first "{id}". The file is opened in binary, so its line ends reach the comparison
// unchanged. Without the placeholder, replace throws std::out_of_range.
std::string golden(const std::string& id) {
  std::ifstream in(std::string(QUENLO_PRESETS_FIXTURES) + "/quenlo.json", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  text.replace(text.find("{id}"), 4, id);
  return text;
}

// The tests write rows through the fixture, run a call on `presets`, then look at the stored rows,
// the text and time of the shared document, and the events or reports sent out. The file time is
// what tells a skipped write from a rewrite with equal text.
class PresetsStartup : public PresetsFixture {
 protected:
  std::filesystem::file_time_type mtime() const { return std::filesystem::last_write_time(doc_path); }

  // Sends `kinds`, then a kind 2 as a marker, and waits for the marker's event:
  // the listener takes notices in order, so everything before it is done.
  std::vector<json> after_notices(std::initializer_list<ChangeKind> kinds) {
    // Counted before anything is sent, so the wait below asks for one event more than there were:
    // 1 on a first call, 2 on the next.
    const std::size_t before = events->now().size();
    for (ChangeKind k : kinds) EXPECT_TRUE(block_on(corvane::config_change::deliver(mediator, k)).has_value());
    EXPECT_TRUE(block_on(corvane::config_change::deliver(mediator, ChangeKind::PredefinedPresetsChanged)).has_value());
    return events->wait_for(before + 1);
  }

  std::vector<analytics::events::NonFatalError> errors() {
    std::vector<analytics::events::NonFatalError> out;
    for (const auto& e : tracked_so_far())
      if (const auto* n = e.get_if<analytics::events::NonFatalError>()) out.push_back(*n);
    return out;
  }
};

TEST_F(PresetsStartup, FreshInitCreatesOneSelectedPresetAndTheDocument) {
  put_presets_manifest();
  auto done = block_on(presets.init());
  ASSERT_TRUE(done) << done.error().render();

  auto items = stored<Items>(std::string(storage::kItemsKey));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const auto& it = items->front();
  EXPECT_TRUE(std::regex_match(it.id, std::regex("^preset_[A-Za-z0-9]{10}$"))) << it.id;
  EXPECT_EQ(it.orderIndex, 0u);
  // No translations are loaded: the localiser answers the message id.
  EXPECT_EQ(it.displayName, "media_presets_initial_reusable_display_name");
  EXPECT_EQ(it.displayNameL10nKey, "media_presets_initial_reusable_display_name");
  EXPECT_EQ(stored<std::string>(std::string(storage::kSelectedIdKey)), it.id);
  EXPECT_FALSE(stored<std::string>(std::string(storage::kPopoverIdKey)));

  const json predefined = json::parse(kPredefined);
  for (auto [type, name] : {std::pair{MediaType::Video, "video"}, std::pair{MediaType::Image, "image"},
                            std::pair{MediaType::Gif, "gif"}, std::pair{MediaType::Pdf, "pdf"}}) {
    EXPECT_EQ(stored<json>(storage::Storage::reusable_media_presets_key(it.id, type)), predefined[name]) << name;
  }
  // Creation stores the four file parameters as rows. get_file_params would answer the same
  // defaults without them, so the rows are read directly here.
  EXPECT_EQ(stored<json>(storage::key_output_directory(it.id)), json::parse(R"({"type":"sameAsInput"})"));
  EXPECT_EQ(stored<json>(storage::key_output_file_name(it.id)),
            json::parse(R"({"type":"buildFromPattern","pattern":"{input} {counter}"})"));
  EXPECT_EQ(stored<json>(storage::key_input_file_behaviour(it.id)), json::parse(R"({"type":"keep"})"));
  EXPECT_EQ(stored<json>(storage::key_enable_copy_fs_metadata(it.id)), json(false));

  // Compared as text, not as parsed JSON, so the order of the members and the spacing count too.
  EXPECT_EQ(document_text(), golden(it.id));
  EXPECT_TRUE(events->now().empty()) << "nothing to normalise after creating the preset";

  // A second start (a new writer too) finds the same text and leaves the file alone.
  const auto first = mtime();
  // Moving the time back an hour makes a rewrite visible even when the file system's clock is
  // coarse. The value is read back because the file system may round what was set.
  std::filesystem::last_write_time(doc_path, first - std::chrono::hours(1));
  const auto aged = mtime();
  ASSERT_TRUE(block_on(presets.init()));
  EXPECT_EQ(mtime(), aged);
  // This store shares the database but has a writer of its own, so nothing the first writer might
  // remember can explain a skipped write: the text has to match what is in the file.
  auto again = storage::Storage::create(app_, db, "media_presets", "{input} {counter}",
                                        predefinedpresets::storage::Storage(store),
                                        std::make_shared<shareddata::Writer>(app_, doc_path), store);
  ASSERT_TRUE(block_on(again->init()));
  EXPECT_EQ(mtime(), aged);
  EXPECT_EQ(stored<Items>(std::string(storage::kItemsKey))->size(), 1u);
}

TEST_F(PresetsStartup, InitRepairsOrderAndSelection) {
  put_presets_manifest();
  put_text(std::string(storage::kItemsKey), "[]");
  ASSERT_TRUE(block_on(presets.init()));
  EXPECT_EQ(stored<Items>(std::string(storage::kItemsKey))->size(), 1u) << "an empty list is like a missing one";

  // The sort gives c (2), then a and b, which tie at 5 and fall back to their names. Start-up then
  // numbers them 0, 1, 2, and the selection, which names no listed preset, moves to the first, c.
  put(std::string(storage::kItemsKey), Items{item("b", "B", 5), item("a", "A", 5), item("c", "C", 2)});
  put(std::string(storage::kSelectedIdKey), std::string("gone"));
  ASSERT_TRUE(block_on(presets.init()));
  EXPECT_EQ(stored<Items>(std::string(storage::kItemsKey)),
            (Items{item("c", "C", 0), item("a", "A", 1), item("b", "B", 2)}));
  EXPECT_EQ(stored<std::string>(std::string(storage::kSelectedIdKey)), "c");

  put(std::string(storage::kSelectedIdKey), std::string("b"));
  ASSERT_TRUE(block_on(presets.init()));
  EXPECT_EQ(stored<std::string>(std::string(storage::kSelectedIdKey)), "b");
}

TEST_F(PresetsStartup, InitFailsOnArrayPresetsAndEmitsWhenItNormalised) {
  put_presets_manifest();
  put(std::string(storage::kItemsKey), Items{item("a", "A", 0)});
  put(std::string(storage::kSelectedIdKey), std::string("a"));
  put_text(storage::Storage::reusable_media_presets_key("a", MediaType::Gif), "[]");
  auto r = block_on(presets.init());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "media-presets-normalize-reusable");

  // The three media types that had no row at the outset are filled from the predefined presets.
  // That leads to a single event with a null payload, not to one per media type.
  put_text(storage::Storage::reusable_media_presets_key("a", MediaType::Gif), "{}");
  ASSERT_TRUE(block_on(presets.init()));
  EXPECT_EQ(events->wait_for(1), std::vector<json>{json(nullptr)}) << "the other media types were created";
}

TEST_F(PresetsStartup, ListenerActsOnKindsTwoThreeAndFiveOnly) {
  put_presets_manifest();
  // Start-up leaves the presets complete and the document current. Otherwise the kind 2 below
  // would have presets to create, and the file time would not show that it writes nothing.
  ASSERT_TRUE(block_on(presets.init()));
  std::filesystem::last_write_time(doc_path, mtime() - std::chrono::hours(1));
  const auto aged = mtime();

  // Kind 2 with nothing to change: the event, once, and no write.
  EXPECT_EQ(after_notices({}), std::vector<json>{json(nullptr)});
  EXPECT_EQ(mtime(), aged);

  // Kinds 0, 1 and 4 do nothing; kind 5 changes no name and emits nothing.
  EXPECT_EQ(after_notices({ChangeKind::RemoteConfigManifestLoaded, ChangeKind::DependenciesChanged,
                           ChangeKind::LocalisationChanged, ChangeKind::LocaleChanged})
                .size(),
            2u);
  // The size of 2 above is the earlier event plus this call's marker, so the four kinds added
  // none. The unchanged time says the same for the document.
  EXPECT_EQ(mtime(), aged);

  // Kind 3 rewrites the document with the new mapping.
  put_manifest(remote_config_manifest::test::document({{"presets_options", kOptions},
                                                       {"predefined_presets", kPredefined},
                                                       {"media_types_mapping", R"({"webm":"video"})"}}));
  // Three is the two earlier events plus the marker: a new mapping changes the document but sends
  // no event. Waiting for the marker also means the write is done before the file is read.
  EXPECT_EQ(after_notices({ChangeKind::MediaTypesMappingChanged}).size(), 3u);
  auto doc = json::parse(*document_text());
  EXPECT_EQ(doc["media_types_mapping"], json::parse(R"({"webm":"video"})"));
  EXPECT_TRUE(errors().empty());
}

TEST_F(PresetsStartup, LanguageChangeRenamesOnlyDefaultNames) {
  put_presets_manifest();
  // Preset a carries a name key, so its name counts as a default one whatever its text says.
  // Preset b has no key and keeps its name.
  put(std::string(storage::kItemsKey),
      Items{item("a", "Old", 0, std::string("media_presets_initial_reusable_display_name")), item("b", "Mine", 1)});
  put(std::string(storage::kSelectedIdKey), std::string("b"));
  // Reading the state renames first, so the answer already holds the new name: "Old" becomes the
  // message id, which the localiser answers without translations. The state leaves out the name
  // key that the stored list has.
  auto state = block_on(presets.get_reusable_media_presets_state(*localiser));
  ASSERT_TRUE(state) << state.error().render();
  EXPECT_EQ(codec::to_json_text(*state),
            R"({"items":[{"id":"a","displayName":"media_presets_initial_reusable_display_name","orderIndex":0},)"
            R"({"id":"b","displayName":"Mine","orderIndex":1}],"selectedId":"b"})");
  EXPECT_EQ(stored<Items>(std::string(storage::kItemsKey))->back().displayName, "Mine");
  // The rename rewrote the document.
  EXPECT_NE(document_text()->find("media_presets_initial_reusable_display_name"), std::string::npos);
  EXPECT_FALSE(*block_on(presets.localise_default_display_names(*localiser)));
}

TEST_F(PresetsStartup, SyncWithoutManifestReportsAndCreatesNoFile) {
  // With a list in place the reusable presets can be built, so the failure comes from the preset
  // options, which need the manifest.
  put(std::string(storage::kItemsKey), Items{item("a", "A", 0)});
  block_on(presets.sync_shared_data());
  auto reported = errors();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "shared-data-sync-presets-data-error");
  ASSERT_FALSE(reported[0].causes.empty());
  EXPECT_EQ(reported[0].causes.front(), "shared-data-presets-options-build");
  // The document is built before the writer touches the disk, so a failed build leaves neither the
  // file nor its folder behind.
  EXPECT_FALSE(std::filesystem::exists(doc_path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(doc_path).parent_path()));
}

// The failure takes the application's report path (standard error, then
// analytics), not a way of its own to the tracker.
TEST_F(PresetsStartup, SyncFailureGoesThroughTheReportPath) {
  std::vector<std::pair<std::string, std::vector<std::string>>> reports;
  // The sink takes the place of the usual way to analytics, which is why errors() stays empty at
  // the end. A direct call to the tracker would show up there.
  app_.set_report_sink([&reports](std::string_view id, const Error& error, const nlohmann::json*) {
    reports.emplace_back(std::string(id), error.chain());
  });
  put(std::string(storage::kItemsKey), Items{item("a", "A", 0)});
  block_on(presets.sync_shared_data());
  // Taken out before the checks: the sink refers to a local of this test, while app_ lives on
  // after the body, also when an ASSERT returns early.
  app_.set_report_sink({});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "shared-data-sync-presets-data-error");
  ASSERT_FALSE(reports[0].second.empty());
  EXPECT_EQ(reports[0].second.front(), "shared-data-presets-options-build");
  EXPECT_TRUE(errors().empty());
}

TEST_F(PresetsStartup, DocumentFailuresOfTheInputs) {
  // No list: the items fail first.
  put_presets_manifest();
  auto r = block_on(presets.build_shared_data());
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"shared-data-reusable-presets-options-build",
                                                         "media-presets-shared-data-reusable-options",
                                                         "media-presets-items-missing"}));
  // An empty list is valid for the document and gives no options, while init treats it as missing
  // and creates a preset.
  put(std::string(storage::kItemsKey), Items{});
  EXPECT_EQ(json::parse(*block_on(presets.build_shared_data()))["reusable_presets"],
            json::parse(R"({"options":[]})"));

  // Two quality sections with single-select options.
  put_presets_manifest(kPredefined, R"({"video":{"sections":[]},"image":{"sections":[]},"gif":{"sections":[]},)"
                                    R"("pdf":{"sections":[{"id":"quality","options":[{"id":"a","type":"singleSelect"}]},)"
                                    R"({"id":"quality","options":[{"id":"b","type":"singleSelect"}]}]}})");
  EXPECT_EQ(block_on(presets.build_shared_data()).error().message(),
            "shared-data-presets-options-section-id-duplicate media_type=pdf section_id=quality");
  // Image, gif and pdf are absent here. They need an entry even when it has no sections, as in the
  // text above.
  put_presets_manifest(kPredefined, R"({"video":{"sections":[]}})");
  EXPECT_EQ(block_on(presets.build_shared_data()).error().message(), "shared-data-presets-options-parse");
}

}  // namespace
}  // namespace quenlo::features::mediapresets::test
