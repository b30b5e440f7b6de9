// The popover's page in the real webview: it renders without a refused load
// while empty, and a file added through the automation API shows the panel
// at its size with content and appears in the list, still without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"
#include "support/command.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

// A function body for d.eval: it answers the rows' names in document order, so comparing it with a
// one-name array also fails on a second or repeated row.
constexpr const char* kRows = R"(
  return [...document.querySelectorAll('.popover-file')].map((r) => r.querySelector('.popover-file-name').textContent);)";

// For a person to look at: the whole screen, when QUENLO_POPOVER_SHOTS names a folder.
void shot(WebDesktop& d, const std::string& name) {
  // An unset variable gives null and skips the capture. The command's result is dropped, so a
  // failed picture never fails the test.
  if (const char* dir = std::getenv("QUENLO_POPOVER_SHOTS"))
    (void)d.x.run("import -window root '" + (fs::path(dir) / name).string() + "'");
}

TEST(WebUiPopoverE2e, ThePageRendersEmptyAndListsAFileFromTheAutomationApi) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  WebDesktop d;
  const char* theme = std::getenv("QUENLO_POPOVER_THEME");
  d.start(theme ? theme : "");
  // A fatal assertion inside a helper only leaves that helper, so the test has to check for one
  // itself before going on.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(d.page_ready("popover", "/popover")) << d.log();
  EXPECT_EQ(d.diagnostics("popover"), json({{"violations", json::array()}, {"errors", json::array()}}));
  EXPECT_EQ(d.eval("return !document.getElementById('popover-empty').hidden", "popover").value, true);
  // Kept outside the polling below, which overwrites it, so that a failure there prints the last
  // state seen.
  auto state = d.call("__test_window_state", {{"label", "popover"}}).value;
  EXPECT_EQ(state["shown"], false);
  EXPECT_EQ(state["size"], json({{"width", 234}, {"height", 126}}));

  // The automation API, with its popover switch on.
  ASSERT_TRUE(d.call("feature_usersettings_set_embedded_webserver_http_api_show_popover_enabled", {{"enabled", true}}).ok);
  const auto on = d.call("feature_usersettings_set_embedded_webserver_http_api_enabled", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  const std::string url = on.value.at("sharedState").at("embedded_web_server_url");
  const auto secret = d.call("feature_usersettings_get_embedded_webserver_api_secret");
  ASSERT_TRUE(secret.ok) << secret.text;
  const fs::path picture = d.road.clips / "dot.png";
  const auto made = test_support::run_command("ffmpeg -nostdin -v error -f lavfi -i color=c=orange:s=16x16 -frames:v 1 '" +
                                              picture.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(picture)) << made.output;
  const fs::path body = d.road.home.tmp.path() / "body.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(body) << json{{"files", json::array({{{"inputFileAbsolutePath", picture.string()}}})}}.dump();
  // The answer's body is discarded and only the status code printed, so the whole output can be
  // compared with "200".
  const auto posted = test_support::run_command(
      "curl -sS -o /dev/null -w '%{http_code}' -X POST '" + url + "/v1/files' -H 'Authorization: Bearer " +
      secret.value.at("secret").get<std::string>() + "' -H 'Content-Type: application/json' --data-binary @'" +
      body.string() + "'");
  ASSERT_EQ(posted.output, "200") << d.log();

  // Both conditions must hold in the same answer. With one file the panel is 30 taller than when
  // empty: 156 against 126.
  EXPECT_TRUE(eventually(
      [&] {
        state = d.call("__test_window_state", {{"label", "popover"}}).value;
        return state["shown"] == true && state["size"] == json({{"width", 234}, {"height", 156}});
      },
      test_support::default_timeout))
      << state.dump() << d.log();
  // Polled separately, since the window's state says nothing about the rows its page has drawn. On
  // failure the script runs once more for the message.
  EXPECT_TRUE(eventually([&] { return d.eval(kRows, "popover").value == json::array({"dot.png"}); },
                         test_support::default_timeout))
      << d.eval(kRows, "popover").text;
  EXPECT_EQ(d.diagnostics("popover"), json({{"violations", json::array()}, {"errors", json::array()}}));
  // The checks since the post are not fatal, so the picture is taken even when one of them failed.
  shot(d, "popover-with-file.png");
}

}  // namespace
}  // namespace quenlo::e2e
