// The manifest store's readers over a real key-value database.
#include "features/remote_config_manifest/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "features/analytics/analytics_support.hpp"
#include "features/remote_config_manifest/manifest_texts.hpp"
#include "features/remote_config_manifest/store_support.hpp"

namespace quenlo::features::remote_config_manifest::storage {
namespace {

using nlohmann::json;
using test::document;

class StorageReading : public test::StoreFixture {};

// The fixture has created the table but stored nothing in it, so these failures come from the
// missing entry and not from a missing table.
TEST_F(StorageReading, BeforeAnyManifestEveryGetterFailsWithNotFound) {
  const std::string not_found = "remote-config-manifest-not-found key=remote_config_manifest";
  EXPECT_EQ(block_on(store.get()).error().message(), not_found);
  EXPECT_EQ(block_on(store.get_about_config()).error().message(), not_found);
  EXPECT_EQ(block_on(store.get_client_filters_config()).error().message(), not_found);
  EXPECT_EQ(block_on(store.get_deps_config()).error().message(), not_found);
  EXPECT_EQ(block_on(store.get_media_types_mapping()).error().message(), not_found);
  EXPECT_EQ(block_on(store.get_presets_options_json()).error().message(), not_found);
  EXPECT_EQ(block_on(store.get_result_size_explanation_banner_config()).error().message(), not_found);
}

TEST_F(StorageReading, AStoredTextThatNoLongerDecodesFailsEveryGetter) {
  // Writes raw JSON to the table directly, because put_manifest would already refuse this text
  // while reading it.
  ASSERT_TRUE(block_on(store.table().set(std::string(kManifestKey), json{{"about", 1}})));
  auto got = block_on(store.get_predefined_presets());
  ASSERT_FALSE(got);
  // The chain runs from the outside in: first the store's error with its key, then the decoding
  // error that caused it.
  EXPECT_EQ(got.error().chain().at(0), "kv-store-get-deserialize key=remote_config_manifest");
  EXPECT_THAT(got.error().chain().at(1), ::testing::HasSubstr("invalid type: integer `1`, expected struct AboutRemoteConfig"));
}

TEST_F(StorageReading, GettersHandOutTheSectionsOfTheTextStoredNow) {
  put_manifest(document());
  EXPECT_EQ(block_on(store.get_deps_config())->executables.at(0).name, "ffmpeg");
  EXPECT_EQ(block_on(store.get_media_type_default_concurrent_jobs())->image, 4u);
  EXPECT_EQ(block_on(store.get_quality_size_retry_order()).value(), (std::vector<std::string>{"high", "medium"}));
  // The section is handed out as compact JSON text, so the comparison is exact down to spacing and
  // key order.
  EXPECT_EQ(block_on(store.get_presets_options_json()).value(),
            R"({"video":{"sections":[{"id":"quality","options":[{"id":"high","type":"x"}]}]}})");
  EXPECT_EQ(block_on(store.get_js_platform_config())->platform_tools_global_symbol, "__tools");
  EXPECT_EQ(block_on(store.get_about_config())->items.size(), 2u);

  // A manifest holding only other platforms: only the dependency getter fails.
  put_manifest(document({{"dependencies_sideloaded", R"({"macos-x64":{"executables":[]}})"},
                         {"media_types_mapping", R"({"webm":"video"})"}}));
  // The getter looks for linux-x64, the platform its message names, and the manifest now stored
  // has an entry for macos-x64 only.
  auto deps = block_on(store.get_deps_config());
  ASSERT_FALSE(deps);
  EXPECT_EQ(deps.error().message(), "remote-config-manifest-deps-config-missing platform=linux-x64");
  // Holding just webm shows that the getter reads the second manifest and not something kept from
  // the first.
  EXPECT_EQ(block_on(store.get_media_types_mapping()).value(),
            (std::map<std::string, mf::MediaType>{{"webm", mf::MediaType::Video}}));
  EXPECT_TRUE(block_on(store.get_client_filters_config()));
}

struct BannerCase {
  std::string name;
  std::optional<std::string> threshold;  // the value's text in the document; nothing: the key is left out
  // The threshold handed out: the document's own when it is usable, otherwise the fallback of 95.
  double expected;
  std::optional<std::string> reported;  // the text of the one event, or no event
};

void PrintTo(const BannerCase& c, std::ostream* os) { *os << c.name; }

// StoreFixture already brings in testing::Test, so only the parameter interface is added;
// TestWithParam would add a second Test base.
class Banner : public test::StoreFixture, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(Banner, UsesAValidThresholdAndReportsAnInvalidOne) {
  const BannerCase& c = GetParam();
  // An object where the name suggests a list shows that this value is passed on without being
  // interpreted. A threshold of nullopt drops the key.
  put_manifest(document({{"result_size_explanation_banner_threshold_percent", c.threshold},
                         {"quality_size_retry_skip_scenarios", R"({"not":"a list"})"}}));
  // Two calls show that an invalid threshold is reported each time and not just once.
  for (int call = 0; call < 2; ++call) {
    auto banner = block_on(store.get_result_size_explanation_banner_config());
    ASSERT_TRUE(banner) << banner.error().render();
    EXPECT_EQ(banner->thresholdPercent, c.expected);
    EXPECT_EQ(banner->qualitySizeRetrySkipScenarios, (json{{"not", "a list"}}));
  }
  auto events = tracked_so_far();
  // A null or missing threshold falls back silently; only a number outside the range is reported.
  if (!c.reported) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 2u) << "one event per call";
  for (const auto& event : events) {
    const auto* e = event.get_if<analytics::events::NonFatalError>();
    // get_if gives null for an event of another kind, so the test must stop before the pointer is
    // used.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, "remote-config-result-size-banner-threshold-invalid");
    // The number appears in the cause and the payload, while the message stays the same for each
    // bad value.
    EXPECT_EQ(e->causes, std::vector<std::string>{"remote-config-result-size-banner-threshold-invalid threshold_percent=" +
                                                  *c.reported});
    EXPECT_EQ(e->payload, (json{{"threshold_percent", *c.reported}}));
  }
}

// The rows mark out the usable range as above 0 and up to 100 inclusive: 100 passes, while 0 and
// 100.01 fall back to 95. Reported numbers are written without an exponent, so 1e20 appears as a 1
// followed by twenty zeros.
const BannerCase kBannerCases[] = {
    {"Hundred", "100", 100, std::nullopt},
    {"Fraction", "12.5", 12.5, std::nullopt},
    {"Zero", "0", 95, "0"},
    {"Negative", "-1", 95, "-1"},
    {"JustAboveHundred", "100.01", 95, "100.01"},
    {"LargeWithoutExponent", "1e20", 95, "100000000000000000000"},
    {"Null", "null", 95, std::nullopt},
    {"Missing", std::nullopt, 95, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cases, Banner, ::testing::ValuesIn(kBannerCases),
                         [](const ::testing::TestParamInfo<BannerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::features::remote_config_manifest::storage
