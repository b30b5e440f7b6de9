// The main window's list model under node, fed by the headless program's
// list events through the socket (tests/webui/list_model_road.mjs).
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/main_road.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;

TEST(WebUiListModelE2e, TheModelFollowsTheRealListEvents) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  MainRoad road;
  road.start();
  // A fatal assertion in a called function leaves only that function, so the test itself must stop
  // here before it uses the client.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(road.client);
  // The same clip under a second name gives the script two distinct paths with equal content.
  const fs::path second = road.clips / "second.mp4";
  fs::copy_file(road.clip, second);
  // Single quotes keep paths with spaces whole in the shell; 2>&1 puts node's errors into the
  // output printed on failure.
  const auto ran = test_support::run_command("'" + std::string(QUENLO_NODE) + "' '" + QUENLO_SOURCE_DIR +
                                             "/tests/webui/list_model_road.mjs' '" + road.home.socket.string() +
                                             "' '" + road.clip.string() + "' '" + second.string() + "' 2>&1");
  // EXPECT, not ASSERT, so a failed script still reaches the stop below.
  EXPECT_TRUE(ran.ok()) << ran.output << road.program.stderr_text();
  road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
