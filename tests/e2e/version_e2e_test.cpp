// The one version of the real program: what `--version` prints, what the
// shell reports, the software-update state, the analytics events and the
// API document all say the project's version; and a context that cannot be
// built ends the start before any window.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/analytics_bodies.hpp"
#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/raw_http.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The program runs once with its analytics pointed at a local scripted server, so the events it
// sends can be read back. Each place that states a version is then compared with the same project
// constant.
TEST(VersionE2e, EveryReaderSaysTheProjectsVersion) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  const std::string version = QUENLO_TEST_PROJECT_VERSION;
  PrivateHome home;

  const auto printed = test_support::command_output(std::string("'") + QUENLO_EXE + "' --version");
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed, "Quenlo " + version + "\n");

  test_support::ScriptedServer analytics{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  std::ifstream in(QUENLO_CONFIG_DOCUMENT);
  std::stringstream text;
  text << in.rdbuf();
  const fs::path config = home.tmp.path() / "quenlo.toml";
  // Only the single-quoted posthog_api_url is replaced; the rest of the document is kept. The
  // unnamed stream closes at the end of the statement, so the file is complete before the program
  // starts.
  std::ofstream(config) << std::regex_replace(text.str(), std::regex("posthog_api_url = '[^']*'"),
                                              "posthog_api_url = '" + analytics.url("/i/v0/e/") + "'");
  Running program(home, {{"QUENLO_TEST_CONFIG", config.string()}});
  ASSERT_TRUE(program.client);

  EXPECT_EQ(program.call("app|version").value, version);
  EXPECT_EQ(program.call("feature_software_update_get_state").value["currentVersion"], version);

  test_support::Answer state;
  // The call may be refused at first, so it is repeated. Each try overwrites state, which leaves
  // the successful answer for the lines below.
  ASSERT_TRUE(eventually([&] { return (state = program.call("feature_sharedstate_get_shared_state")).ok; },
                         test_support::default_timeout));
  const std::string url = state.value.value("embedded_web_server_url", "");
  ASSERT_FALSE(url.empty()) << state.text;
  // The port is what follows the last colon: a URL ending in :4321 gives 4321. stoul stops at the
  // first non-digit, so a trailing slash does no harm.
  const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  const auto document =
      test_support::raw_exchange(port, "GET /v1/openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(document.status, 200);
  EXPECT_EQ(json::parse(document.body)["info"]["version"], version);

  // Without this wait the loop below could run over no bodies at all and pass.
  ASSERT_TRUE(wait_for_body(analytics, "\"event\":\"desktop.quenlo.launch\"")) << program.stderr_text();
  for (const auto& body : bodies(analytics)) {
    EXPECT_NE(body.find("\"$lib_version\":\"" + version + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"library_version\":\"" + version + "\""), std::string::npos) << body;
  }
  ASSERT_TRUE(program.process->signal(SIGINT));
  EXPECT_EQ(program.process->wait(), 0);
}

TEST(VersionE2e, AContextThatCannotBeBuiltEndsWith101BeforeAnyWindow) {
  QUENLO_SKIP_UNLESS_TEST_BUILD();  // the failure is the test build's hook
  PrivateHome home;
  // The bare process is started here because no socket is expected to connect to.
  auto process = home.start({{"QUENLO_TEST_CONTEXT_PANIC", "1"}});
  ASSERT_TRUE(process) << process.error().render();
  EXPECT_EQ(process->wait(), 101);
  // The whole of standard error is compared, so one extra line fails the test.
  EXPECT_EQ(process->stderr_text(), "the generated context panicked during creation\n");
  EXPECT_FALSE(fs::exists(home.socket));
}

}  // namespace
}  // namespace quenlo::e2e
