// The reusable presets commands in process, over a real store: what each
// change leaves in the table, which preset is selected afterwards, and that
// every change is reported to analytics while only a success tells the web
// UI to read the state again.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "corvane/config/config.hpp"
#include "features/analytics/cases/media_presets.hpp"
#include "features/mediapresets/commands/reusable.hpp"
#include "features/mediapresets/commands/values.hpp"
#include "features/mediapresets/presets_support.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::mediapresets::test {
namespace {

using mf::MediaType;
namespace cmd = commands;
using State = storage::ReusableMediaPresetsState;

// Adds what the commands take besides the localiser and the app: a shared presets store and an
// analytics case. The tests change state through the commands and then read the table directly, so
// an answer that differs from what was stored is noticed.
class ReusableCommands : public PresetsFixture {
 protected:
  void SetUp() override {
    PresetsFixture::SetUp();
    // The flag is read here and not in a constructor, so a derived fixture can clear it in its own
    // constructor and still be in time.
    if (with_manifest_) put_presets_manifest();
    ASSERT_TRUE(block_on(user_settings.init_table()));
  }

  // Items with these ids (named by their upper-case), the first selected.
  void put_list(const std::vector<std::string>& ids) {
    // The position becomes the order index: {"a", "b"} gives a named A at 0 and b named B at 1.
    // The list is replaced as a whole, but values stored under a preset's own keys are left alone.
    Items items;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::string name = ids[i];
      // toupper is undefined for negative values, which a plain char can hold, hence the cast to
      // unsigned char.
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      items.push_back(item(ids[i], name, static_cast<std::uint32_t>(i)));
    }
    put(std::string(storage::kItemsKey), items);
    // With an empty list the selected id stays whatever it was.
    if (!ids.empty()) put(std::string(storage::kSelectedIdKey), ids.front());
  }
  // Also checks that each order index equals its position, so every test reading the ids verifies
  // the renumbering after an insert, delete or move. A missing list reads as empty.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    auto items = stored<Items>(std::string(storage::kItemsKey)).value_or(Items{});
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].orderIndex, i) << items[i].id;
      ids.push_back(items[i].id);
    }
    return ids;
  }
  // Counts from the start of the test, so a test making several changes has to compare with an
  // earlier count or expect the sum.
  std::size_t updates_tracked() {
    const auto tracked = tracked_so_far();
    return static_cast<std::size_t>(std::count_if(tracked.begin(), tracked.end(), [](const auto& e) {
      // The template keyword is needed because e has a deduced type, and without it the < would
      // parse as less-than.
      return e.template get_if<analytics::events::MediaPresetsUpdate>() != nullptr;
    }));
  }
  std::vector<std::string> keys_of(const std::string& id) {
    std::vector<std::string> keys;
    auto entries = block_on(presets.table().entries<nlohmann::json>());
    EXPECT_TRUE(entries);
    for (const auto& [key, value] : *entries)
      if (key.starts_with("media_presets_reusable_" + id + "_")) keys.push_back(key);
    return keys;
  }

  bool with_manifest_ = true;
  // Declared ahead of user_settings, whose initialiser dereferences it.
  std::shared_ptr<const corvane::config::models::QuenloConfig> full_config =
      std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value());
  usersettings::storage::Storage user_settings =
      usersettings::storage::Storage::create(app_, db, *full_config).value();
  // A copy of the fixture's presets storage; the tests rely on both seeing the same table, since
  // commands write through this one and the checks read through presets.
  cmd::Store store_ptr = std::make_shared<storage::Storage>(presets);
  cmd::AnalyticsCase analytics_case = std::make_shared<analytics::cases::media_presets::MediaPresetsAnalytics>(
      app_, store_ptr, std::make_shared<usersettings::storage::Storage>(user_settings),
      std::make_shared<remote_config_manifest::storage::Storage>(store));
};

TEST_F(ReusableCommands, CreateInsertsANewSelectedPresetFirstWithDefaults) {
  put_list({"a", "b"});
  auto state = block_on(cmd::create_reusable_media_presets(store_ptr, localiser, analytics_case, app_));
  ASSERT_TRUE(state) << state.error().render();
  const std::vector<std::string> ids = stored_ids();
  ASSERT_EQ(ids.size(), 3u);
  const std::string created = ids[0];
  // The new preset goes in front and the old ones keep their relative order: a, b becomes new, a,
  // b.
  EXPECT_EQ((std::vector<std::string>{ids[1], ids[2]}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state->selectedId, created);
  EXPECT_EQ(state->items.front().id, created);
  EXPECT_EQ(stored<std::string>(std::string(storage::kSelectedIdKey)), created);
  const auto item = stored<Items>(std::string(storage::kItemsKey))->front();
  // The text key is stored beside the name, which marks the name as a default that can be
  // localised again; a rename removes it.
  EXPECT_EQ(item.displayNameL10nKey, std::string(storage::kNewDisplayNameId));
  EXPECT_EQ(item.displayName, localiser->get(storage::kNewDisplayNameId));
  // The four presets objects and the four parameters are written explicitly.
  EXPECT_EQ(keys_of(created).size(), 8u);
  // This is the video part of kPredefined, the manifest text that SetUp stored.
  EXPECT_EQ(stored<json>(storage::Storage::reusable_media_presets_key(created, MediaType::Video)),
            json::parse(R"({"quality":{"type":"high"},"format":"mp4"})"));
  // The pattern is the one the fixture passed to Storage::create.
  EXPECT_EQ(stored<json>(storage::key_output_file_name(created)),
            json::parse(R"({"type":"buildFromPattern","pattern":"{input} {counter}"})"));
  // Exactly one event is expected, with a null payload: the new state travels in the command's
  // answer, not in the event.
  EXPECT_EQ(events->now(), std::vector<json>{json(nullptr)});
  EXPECT_EQ(updates_tracked(), 1u);
  // The shared data document lists the new preset first.
  EXPECT_NE(document_text().value_or("").find(created), std::string::npos);
}

TEST_F(ReusableCommands, DuplicateCopiesWhatTheSourceAnswersAndCompletesTheSource) {
  put_list({"a", "b", "c"});
  const std::string b_video = storage::Storage::reusable_media_presets_key("b", MediaType::Video);
  // The source gets an incomplete video object and one file parameter; its other values are left
  // unset, so the copy has to take them from defaults.
  put_text(b_video, R"({"own":1})");
  put(storage::key_input_file_behaviour("b"), mf::InputFileBehaviourParams::MoveToTrash);
  auto state = block_on(cmd::duplicate_reusable_media_presets("b", store_ptr, localiser, analytics_case, app_));
  ASSERT_TRUE(state) << state.error().render();
  const std::vector<std::string> ids = stored_ids();
  ASSERT_EQ(ids.size(), 4u);
  // The copy lands directly behind its source: a, b, c becomes a, b, copy, c.
  const std::string copy = ids[2];
  EXPECT_EQ(ids[1], "b");
  EXPECT_EQ(ids[3], "c");
  EXPECT_EQ(state->selectedId, copy);
  // The source's own member survives and the missing quality and format come from the predefined
  // video presets.
  const json completed = json::parse(R"({"own":1,"quality":{"type":"high"},"format":"mp4"})");
  EXPECT_EQ(stored<json>(b_video), completed) << "written back to the source";
  EXPECT_EQ(stored<json>(storage::Storage::reusable_media_presets_key(copy, MediaType::Video)), completed);
  // Stored for the copy even where the source relied on defaults.
  EXPECT_EQ(stored<mf::InputFileBehaviourParams>(storage::key_input_file_behaviour(copy)),
            mf::InputFileBehaviourParams::MoveToTrash);
  // An absent key would read as nullopt, which does not equal false, so this proves the default
  // was really written.
  EXPECT_EQ(stored<bool>(storage::key_enable_copy_fs_metadata(copy)), false);
  EXPECT_EQ(stored<json>(storage::key_output_directory(copy)), json::parse(R"({"type":"sameAsInput"})"));
  // The copy is named like any new preset; it does not take over the source's name B.
  EXPECT_EQ(stored<Items>(std::string(storage::kItemsKey))->at(2).displayName,
            localiser->get(storage::kNewDisplayNameId));
}

// Delete: which preset is selected and which is the popover's afterwards.
TEST_F(ReusableCommands, DeleteMovesTheSelectionToTheNextAndDropsThePopoverChoice) {
  struct Case {
    std::string selected, popover, deleted;
    std::string want_selected;
    std::optional<std::string> want_popover;
  };
  const std::vector<Case> cases{
      {"b", "a", "b", "c", "a"},           // the one that followed
      {"c", "a", "c", "b", "a"},           // the last: the one before it
      {"a", "b", "b", "a", std::nullopt},  // the popover's choice goes
      {"a", "c", "b", "a", "c"},           // neither: both stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("selected " + c.selected + ", popover " + c.popover + ", delete " + c.deleted);
    // Restores the three presets that the previous case reduced to two.
    put_list({"a", "b", "c"});
    for (const std::string id : {"a", "b", "c"}) {
      // Gives each preset stored values, so that finding no keys for the deleted one later means
      // they were removed and not that they never existed.
      ASSERT_TRUE(block_on(presets.write_default_file_params(id)));
      ASSERT_TRUE(block_on(presets.write_predefined_media_presets(id)));
    }
    // Has to follow put_list, which selects a by itself.
    put(std::string(storage::kSelectedIdKey), c.selected);
    put(std::string(storage::kPopoverIdKey), c.popover);
    auto state = block_on(cmd::delete_reusable_media_presets(c.deleted, store_ptr, localiser, analytics_case, app_));
    ASSERT_TRUE(state) << state.error().render();
    EXPECT_EQ(state->selectedId, c.want_selected);
    // A wanted nullopt means the key must be gone from the table, not hold an empty id.
    EXPECT_EQ(stored<std::string>(std::string(storage::kPopoverIdKey)), c.want_popover);
    EXPECT_EQ(stored_ids().size(), 2u);
    EXPECT_TRUE(keys_of(c.deleted).empty());
  }
}

TEST_F(ReusableCommands, RenameTrimsAndStopsFollowingTheLanguage) {
  // Preset a starts with a text key, so its name still follows the language, while b already bears
  // the name that a is about to get.
  put(std::string(storage::kItemsKey), Items{item("a", "A", 0, "media_presets_new_reusable_display_name"),
                                              item("b", "Same", 1)});
  put(std::string(storage::kSelectedIdKey), std::string("a"));
  auto state = block_on(
      cmd::rename_reusable_media_presets("a", "\u3000 Same\n", store_ptr, localiser, analytics_case, app_));
  ASSERT_TRUE(state) << state.error().render();
  // The ideographic space, the plain space and the newline are all trimmed. The expected item has
  // no text key, and sharing the name Same with b is accepted.
  EXPECT_EQ(stored<Items>(std::string(storage::kItemsKey))->front(), item("a", "Same", 0));
  // A relocalisation keeps the user's name.
  EXPECT_FALSE(*block_on(presets.localise_default_display_names(*localiser)));
}

TEST_F(ReusableCommands, ReorderStoresTheGivenOrderAndKeepsTheSelection) {
  put_list({"a", "b", "c"});
  auto state = block_on(cmd::reorder_reusable_media_presets({"c", "a", "b"}, store_ptr, localiser, analytics_case, app_));
  ASSERT_TRUE(state) << state.error().render();
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"c", "a", "b"}));
  // The selection is held by id, not by position: a stays selected although it moves from index 0
  // to 1.
  EXPECT_EQ(state->selectedId, "a");
}

// A change that fails answers its step's id, writes nothing, emits nothing
// and is still reported to analytics.
TEST_F(ReusableCommands, FailedChangesAnswerTheirIdAndAreTrackedWithoutAnEvent) {
  using Change = std::function<Result<State>()>;
  // Each case wraps its call in a lambda, so the command is created and run when the loop calls
  // change(), after that case's list has been stored.
  auto run = [this](auto task) { return block_on(std::move(task)); };
  struct Case {
    std::string name;
    std::vector<std::string> list;
    Change change;
    std::string id;
  };
  // Some rows also fix the order of the checks. Deleting x from a one-item list reports the last
  // item, not an unknown id, and renaming x to blanks reports the empty name first. Reordering a,
  // b as a, a passes the count check with two ids and fails because b is not among them.
  const std::vector<Case> cases{
      {"delete the last", {"a"}, [&] { return run(cmd::delete_reusable_media_presets("x", store_ptr, localiser, analytics_case, app_)); },
       "media-presets-delete-last-item"},
      {"delete unknown", {"a", "b"}, [&] { return run(cmd::delete_reusable_media_presets("x", store_ptr, localiser, analytics_case, app_)); },
       "media-presets-delete-item-missing"},
      {"reorder short", {"a", "b"}, [&] { return run(cmd::reorder_reusable_media_presets({"a"}, store_ptr, localiser, analytics_case, app_)); },
       "media-presets-reorder-count-mismatch"},
      {"reorder twice", {"a", "b"}, [&] { return run(cmd::reorder_reusable_media_presets({"a", "a"}, store_ptr, localiser, analytics_case, app_)); },
       "media-presets-reorder-item-missing"},
      {"rename blank unknown", {"a"}, [&] { return run(cmd::rename_reusable_media_presets("x", " \t", store_ptr, localiser, analytics_case, app_)); },
       "media-presets-rename-empty-name"},
      {"rename unknown", {"a"}, [&] { return run(cmd::rename_reusable_media_presets("x", "n", store_ptr, localiser, analytics_case, app_)); },
       "media-presets-rename-item-missing"},
      {"duplicate unknown", {"a"}, [&] { return run(cmd::duplicate_reusable_media_presets("x", store_ptr, localiser, analytics_case, app_)); },
       "media-presets-duplicate-source-missing"},
      {"select unknown", {"a"}, [&] { return run(cmd::select_reusable_media_presets("x", store_ptr, localiser, analytics_case, app_)); },
       "media-presets-item-missing"},
      {"reset unknown", {"a"}, [&] { return run(cmd::reset_reusable_media_presets("x", store_ptr, localiser, analytics_case, app_)); },
       "media-presets-item-missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stores the list afresh and selects its first id, which is what the checks after the change
    // compare with.
    put_list(c.list);
    // Reports from earlier cases stay in the count, so the check is for one more than before.
    const std::size_t tracked_before = updates_tracked();
    auto answer = c.change();
    ASSERT_FALSE(answer);
    // The message must be the step's own id; any causes further down the chain are not compared
    // here.
    EXPECT_EQ(answer.error().message(), c.id);
    EXPECT_EQ(stored_ids(), c.list);
    EXPECT_EQ(stored<std::string>(std::string(storage::kSelectedIdKey)), c.list.front());
    EXPECT_EQ(updates_tracked(), tracked_before + 1);
    // The log is not cleared between cases, so an event from an earlier case would show up here
    // too.
    EXPECT_TRUE(events->now().empty());
  }
}

// Changes that overlap each keep their effect: none writes a list read
// before another's change.
TEST_F(ReusableCommands, OverlappingChangesLoseNothing) {
  put_list({"a", "b"});
  constexpr int kCreates = 20;
  std::vector<std::future<Result<State>>> running;
  // co_spawn with use_future starts a command without waiting for it, so the twenty creates and
  // the rename below can overlap.
  for (int i = 0; i < kCreates; ++i)
    running.push_back(boost::asio::co_spawn(
        rt_.io(), cmd::create_reusable_media_presets(store_ptr, localiser, analytics_case, app_),
        boost::asio::use_future));
  running.push_back(boost::asio::co_spawn(
      rt_.io(), cmd::rename_reusable_media_presets("b", "Renamed", store_ptr, localiser, analytics_case, app_),
      boost::asio::use_future));
  // Every future is collected before the table is read; otherwise the checks could see a list that
  // is still changing.
  for (auto& done : running) {
    auto answer = done.get();
    EXPECT_TRUE(answer) << answer.error().render();
  }
  const std::vector<std::string> ids = stored_ids();
  // Two starting presets and twenty creates make 22. Had two creates worked from the same old
  // list, the later write would have dropped the other's preset and the count would be lower.
  EXPECT_EQ(ids.size(), 2u + kCreates);
  // Every created preset has its eight keys.
  for (std::size_t i = 0; i < kCreates; ++i) EXPECT_EQ(keys_of(ids[i]).size(), 8u) << ids[i];
  const auto items = stored<Items>(std::string(storage::kItemsKey)).value_or(Items{});
  // Looked up by id, because the creates have pushed b away from its starting position.
  EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                          [](const auto& i) { return i.id == "b" && i.displayName == "Renamed"; }));
}

class WithoutManifest : public ReusableCommands {
 protected:
  // The constructor runs before SetUp, so the flag is already false when SetUp decides about the
  // manifest.
  WithoutManifest() { with_manifest_ = false; }
};

// A create needs the predefined presets from the manifest. When they cannot be read, the command
// must fail before the new item reaches the list, or the list would show a preset without values.
TEST_F(WithoutManifest, CreateLeavesTheListAsItWas) {
  put_list({"a"});
  auto answer = block_on(cmd::create_reusable_media_presets(store_ptr, localiser, analytics_case, app_));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "predefined-presets-storage-get-presets");
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(events->now().empty());
}

TEST_F(ReusableCommands, PopoverChoiceIsSetAndClearedWithoutAnEvent) {
  put_list({"a", "b"});
  EXPECT_TRUE(block_on(cmd::set_popover_reusable_media_presets_id("b", store_ptr, analytics_case)));
  // The outer star unwraps the Result; what remains is an optional, because having no popover
  // choice is a valid answer.
  EXPECT_EQ(*block_on(cmd::get_popover_reusable_media_presets_id(store_ptr)), std::optional<std::string>("b"));
  auto missing = block_on(cmd::set_popover_reusable_media_presets_id("x", store_ptr, analytics_case));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "media-presets-item-missing");
  // The refused id must leave the earlier choice in place.
  EXPECT_EQ(stored<std::string>(std::string(storage::kPopoverIdKey)), "b");
  EXPECT_TRUE(block_on(cmd::set_popover_reusable_media_presets_id(std::nullopt, store_ptr, analytics_case)));
  // A failed lookup counts as present, so a database error cannot pass for a cleared key.
  EXPECT_FALSE(block_on(presets.table().has(std::string(storage::kPopoverIdKey))).value_or(true));
  // Three calls, three reports: setting b, the refused x and the clearing.
  EXPECT_EQ(updates_tracked(), 3u);
  EXPECT_TRUE(events->now().empty());
}

// The value setters write what they are given and report every call.
TEST_F(ReusableCommands, ValueSettersWriteUnchangedAndTrackEvenWhenRefused) {
  put_list({"a", "b"});
  // Equal to the default, and for a preset that is not the selected one.
  ASSERT_TRUE(block_on(cmd::set_enable_copy_fs_metadata("b", false, store_ptr, analytics_case)));
  // The default is stored as an explicit false; had the setter skipped it, the read would give
  // nullopt and the check would fail.
  EXPECT_EQ(stored<bool>(storage::key_enable_copy_fs_metadata("b")), false);
  ASSERT_TRUE(block_on(cmd::set_media_presets("b", MediaType::Image, json::parse(R"({"x":1})"), store_ptr,
                                              analytics_case)));
  // The given member is kept and quality medium is filled in from the predefined image presets.
  EXPECT_EQ(stored<json>(storage::Storage::reusable_media_presets_key("b", MediaType::Image)),
            json::parse(R"({"x":1,"quality":{"type":"medium"}})"));
  // An array has no members to fill in, so it is refused while being combined with the predefined
  // presets.
  auto refused = block_on(cmd::set_media_presets("b", MediaType::Image, json::parse("[1]"), store_ptr, analytics_case));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "media-presets-normalize-with-predefined");
  auto missing = block_on(cmd::set_enable_copy_fs_metadata("x", true, store_ptr, analytics_case));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "media-presets-item-missing");
  // The refused call must not leave a value behind for a preset that is not in the list.
  EXPECT_FALSE(block_on(presets.table().has(storage::key_enable_copy_fs_metadata("x"))).value_or(true));
  // Two accepted and two refused calls make four reports.
  EXPECT_EQ(updates_tracked(), 4u);
  EXPECT_TRUE(events->now().empty());
}

}  // namespace
}  // namespace quenlo::features::mediapresets::test
