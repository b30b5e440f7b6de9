// The web UI in the real webview of the desktop program: each window's page
// renders without a refused load or an uncaught error.
#include <gtest/gtest.h>

#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

using nlohmann::json;

TEST(WebUiE2e, TheMainPageRendersCleanly) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  d.start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(d.page_ready()) << d.log();
  EXPECT_EQ(d.diagnostics(), (json{{"violations", json::array()}, {"errors", json::array()}}));
  d.road.stop();
}

}  // namespace
}  // namespace quenlo::e2e
