#include "features/analytics/commands.hpp"

#include <gtest/gtest.h>

#include "analytics_support.hpp"
#include "features/analytics/checkpoints.hpp"

namespace quenlo::features::analytics {
namespace {

class AnalyticsCommands : public test::AnalyticsFixture {};

// The checkpoint store is one per process and closes for good at the first
// report, so the whole life of the store is one test.
TEST_F(AnalyticsCommands, StartupIsReportedOnceWithTheWebUiCheckpointsPrefixed) {
  create_startup_checkpoints();
  EXPECT_TRUE(block_on(commands::record_startup_checkpoint("ready")));
  EXPECT_TRUE(block_on(commands::record_startup_checkpoint("entrypoint")));
  EXPECT_TRUE(block_on(commands::record_startup_checkpoint("ready")));

  EXPECT_TRUE(block_on(commands::report_startup(app_)));
  // Closed now: the second report and later checkpoints track nothing.
  EXPECT_TRUE(block_on(commands::record_startup_checkpoint("late")));
  EXPECT_TRUE(block_on(commands::report_startup(app_)));
  EXPECT_TRUE(block_on(commands::track_event(app_, R"({"_type":"AppClose"})")));

  auto got = client_->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  const auto* startup = got[0].get_if<events::StartupCheckpoints>();
  ASSERT_NE(startup, nullptr);
  std::vector<std::string> names;
  for (const auto& [name, millis] : startup->checkpoints) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"entrypoint", "frontend-entrypoint", "frontend-ready"}));
  // The web UI's "entrypoint" did not move the base.
  EXPECT_EQ(startup->checkpoints.at("entrypoint"), static_cast<events::i128>(process_start_time_millis()));
  EXPECT_EQ(got[1].variant_name(), "AppClose");
}

// Each text is tracked or dropped; a marker tracked after all of them shows
// that nothing else arrived (one worker runs the captures in order).
TEST_F(AnalyticsCommands, TrackEventTracksExactlyOneWellFormedEventAndDropsTheRest) {
  const std::vector<std::string> dropped = {
      "not json",
      "{}",
      R"({"_type":"AppLaunch"} x)",
      R"({"_type":"AppLaunch"}{"_type":"AppLaunch"})",
      R"({"_type":"NoSuchEvent"})",
      R"({"_type":"WindowEvent","label":"main"})",
      "",
  };
  for (const auto& text : dropped) EXPECT_TRUE(block_on(commands::track_event(app_, text))) << text;
  const std::string event =
      R"( {"_type":"NonFatalError","message":"ui-error","thread_name":"main","causes":["a"],"errorMessage":"x"} )";
  EXPECT_TRUE(block_on(commands::track_event(app_, event)));
  EXPECT_TRUE(block_on(commands::track_event(app_, R"({"_type":"AppClose"})")));

  auto got = client_->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  const auto* error = got[0].get_if<events::NonFatalError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "ui-error");
  EXPECT_EQ(error->errorMessage, "x");
  EXPECT_EQ(got[1].variant_name(), "AppClose");
}

}  // namespace
}  // namespace quenlo::features::analytics
