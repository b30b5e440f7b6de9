// The settings snapshot, read from a user-settings store and a media presets
// store over one temporary database.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "corvane/config/config.hpp"
#include "features/analytics/events/media_payloads.hpp"
#include "features/mediapresets/presets_support.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::analytics::events {
namespace {

using nlohmann::json;
namespace mp = mediapresets;

// A missing or unreadable file gives an empty string, so the comparison in the test fails instead
// of the read. Trailing newlines are dropped because dump() ends without one.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ANALYTICS_TESTS_DIR) + "/golden/" + name + ".json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class ProcessingSettingsSnapshot : public mp::test::PresetsFixture {
 protected:
  void SetUp() override {
    // The fixture's own set-up comes first; the manifest and the user-settings table are added on
    // top, since collect() reads from both stores.
    PresetsFixture::SetUp();
    put_presets_manifest();
    ASSERT_TRUE(block_on(user_settings.init_table()));
  }
  // One reusable preset, "a", selected, with no stored file settings.
  void select_a() {
    put(std::string(mp::storage::kItemsKey), mp::test::Items{mp::test::item("a", "A", 0)});
    put(std::string(mp::storage::kSelectedIdKey), std::string("a"));
  }
  template <class T>
  void put_setting(std::string_view key, const T& value) {
    // A failed ASSERT_TRUE here leaves just this helper; the calling test records the failure and
    // carries on.
    ASSERT_TRUE(block_on(user_settings.table().set(std::string(key), value)));
  }
  Result<MediaProcessingSettings> collect() {
    return block_on(MediaProcessingSettings::collect(user_settings, presets, store, "{input} {counter}"));
  }

  // Must stay declared before user_settings: members are initialised in declaration order, and the
  // create call below dereferences this pointer.
  std::shared_ptr<const corvane::config::models::QuenloConfig> full_config =
      std::make_shared<const corvane::config::models::QuenloConfig>(corvane::config::load().value());
  usersettings::storage::Storage user_settings =
      usersettings::storage::Storage::create(app_, db, *full_config).value();
};

TEST_F(ProcessingSettingsSnapshot, NothingStoredGivesTheDefaults) {
  select_a();
  auto snapshot = collect();
  ASSERT_TRUE(snapshot) << snapshot.error().render();
  // Compares dumped text, not parsed values, so the golden file must match the compact form and
  // member order of dump() exactly.
  EXPECT_EQ(codec::to_json_value(*snapshot)->dump(), golden("processing_settings_defaults"));
}

TEST_F(ProcessingSettingsSnapshot, StoredSettingsAreTakenOver) {
  select_a();
  put_setting(usersettings::settings::hardware_acceleration.key, true);
  // The depth is stored as a tagged object, and its "unlimited" tag must come back as the
  // Unlimited alternative.
  put_setting(usersettings::settings::drop_directories_depth.key, json::parse(R"({"type":"unlimited"})"));
  auto snapshot = collect();
  ASSERT_TRUE(snapshot) << snapshot.error().render();
  EXPECT_TRUE(snapshot->hardware_acceleration_enabled);
  EXPECT_EQ(snapshot->drop_directories_depth, DropDirectoriesDepthAnalytics{drop_depth_analytics::Unlimited{}});
}

// No user settings are stored in either half, so both failures come from the presets side: first
// no selected id, then the id "gone", which is not in the item list holding just "a".
TEST_F(ProcessingSettingsSnapshot, FailsOnlyOnThePresetsFileSettings) {
  put(std::string(mp::storage::kItemsKey), mp::test::Items{mp::test::item("a", "A", 0)});
  auto none = collect();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "media-presets-selected-id-missing");
  put(std::string(mp::storage::kSelectedIdKey), std::string("gone"));
  auto gone = collect();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "media-presets-item-missing");
}

}  // namespace
}  // namespace quenlo::features::analytics::events
