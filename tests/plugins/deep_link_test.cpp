// The launch's deep links wait in the plugin until the start-up asks.
#include "plugins/deep_link/deep_link.hpp"

#include <gtest/gtest.h>

#include "support/test_app.hpp"

namespace quenlo::plugins::deep_link {
namespace {

// Before init the query is an error, not an empty answer, so a caller can tell a missing plugin
// from a launch without links.
TEST(DeepLinkPlugin, TheLaunchUrlsAreThereOnceThePluginRan) {
  const std::vector<std::string> urls{"quenlo://desktop/settings/open?page=general", "QUENLO://desktop/x"};
  test_support::TestApp app;
  auto before = get_current(app);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "deep-link-plugin-not-initialised");

  ASSERT_TRUE(plugin(urls).init(app));
  auto current = get_current(app);
  ASSERT_TRUE(current) << current.error().render();
  ASSERT_TRUE(current->has_value());
  // The list comes back in order and unaltered, even the upper-case scheme.
  EXPECT_EQ(**current, urls);
}

// An empty list reads as a success holding no value, rather than as an empty vector.
TEST(DeepLinkPlugin, ALaunchWithoutUrlsHasNone) {
  test_support::TestApp app;
  ASSERT_TRUE(plugin({}).init(app));
  auto current = get_current(app);
  ASSERT_TRUE(current) << current.error().render();
  EXPECT_FALSE(current->has_value());
}

}  // namespace
}  // namespace quenlo::plugins::deep_link
