/*
 * Checks how the common properties, a device description and two locales are merged into the
 * properties set on each identify and those set once, including the case of a system locale that
 * is not known.
 */
#include "features/analytics/identify.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quenlo::features::analytics::client {
namespace {

using nlohmann::json;

service::posthog::CommonProperties common() {
  service::posthog::CommonProperties c;
  // main_window_status is left untouched here, which the first test expects to come out as the
  // hidden state.
  c.distinct_id = "device_id_x";
  c.timestamp = "2026-12-17T10:00:00.000000Z";
  c.lib = "quenlo-lib";
  c.app_env = "test";
  return c;
}

const json kDevice = {{"os_name", "linux"},     {"os_version", "12.0.0"},   {"model", "m"},
                      {"brand", "b"},           {"manufacturer", "maker"},  {"os_arch", "x86_64"},
                      {"webview_version", "2.4"}};

TEST(Identify, SetCarriesTheTimestampTwiceAndTheCommonPropertiesWin) {
  auto props = identify_properties(common(), kDevice, "de", std::string("de-AT")).value();
  // The one timestamp of the common properties appears under both names, and again as initial_date
  // among the set-once properties.
  EXPECT_EQ(props.set.at("$timestamp"), props.set.at("timestamp"));
  EXPECT_EQ(props.set.at("$timestamp"), "2026-12-17T10:00:00.000000Z");
  EXPECT_EQ(props.set_once, json({{"initial_date", "2026-12-17T10:00:00.000000Z"}, {"initial_os", "linux"}}));
  EXPECT_EQ(props.set.at("selected_locale"), "de");
  EXPECT_EQ(props.set.at("system_locale"), "de-AT");
  EXPECT_EQ(props.set.at("device_type"), "Desktop");
  EXPECT_EQ(props.set.at("$os"), "linux");
  // The device's os_arch is renamed to device_arch.
  EXPECT_EQ(props.set.at("device_arch"), "x86_64");
  EXPECT_EQ(props.set.at("distinct_id"), "device_id_x");
  // Nested members of the common properties come over whole.
  EXPECT_EQ(props.set.at("main_window_status"), json({{"type", "hidden"}})) << props.set.dump();
}

TEST(Identify, AnUnknownSystemLocaleIsNull) {
  auto props = identify_properties(common(), kDevice, "en", std::nullopt).value();
  // The key must be present with a null value, not left out.
  ASSERT_TRUE(props.set.contains("system_locale"));
  EXPECT_TRUE(props.set.at("system_locale").is_null());
}

}  // namespace
}  // namespace quenlo::features::analytics::client
