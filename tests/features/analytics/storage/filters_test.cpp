/*
 * Runs the default pattern for unwanted analytics events over JSON event bodies: five event names
 * have to match, and close variants must not.
 */
#include "features/analytics/storage/filters.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace quenlo::features::analytics {
namespace {

TEST(DefaultFilter, MatchesTheFiveFrequentEventsAnywhereInABodyAndNothingElse) {
  const RE2 filter{std::string(kDefaultDisallowAnalyticsRegex)};
  ASSERT_TRUE(filter.ok()) << filter.error();
  for (const char* name : {"window_event", "media_files.add", "dependencies.validation.start",
                           "dependencies.download.start", "media_presets.update"}) {
    // PartialMatch succeeds wherever the pattern occurs, so the name is tested inside a body such
    // as {"event":"desktop.quenlo.window_event","properties":{}}. The near misses further down,
    // such as desktopXquenlo, would match if a dot stood for any character.
    const std::string body = R"({"event":"desktop.quenlo.)" + std::string(name) + R"(","properties":{}})";
    EXPECT_TRUE(RE2::PartialMatch(body, filter)) << name;
  }
  // Dots are literal, and neighbouring names do not match.
  for (const char* body : {R"({"event":"desktop.quenlo.launch"})", R"({"event":"desktopXquenlo.window_event"})",
                           R"({"event":"desktop.quenlo.media_filesXadd"})",
                           R"({"event":"desktop.quenlo.dependencies.download.success"})",
                           R"({"event":"desktop.quenlo.media_files.execution.trigger"})"})
    EXPECT_FALSE(RE2::PartialMatch(body, filter)) << body;
}

}  // namespace
}  // namespace quenlo::features::analytics
