// The real program reports to a loopback analytics server: the launch at
// every start, and a signal that ended the previous run.
#include <sys/resource.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/analytics_bodies.hpp"
#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "service/http/support/servers.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::ScriptedServer;

// One server and one home serve all the runs of a test, so requests add up across restarts and a
// file left by one run is there for the next.
class AnalyticsE2e : public ::testing::Test {
 protected:
  PrivateHome home;
  ScriptedServer server{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  // Both paths are built from home, which must therefore stay declared before them.
  fs::path config = home.tmp.path() / "quenlo.toml";
  fs::path recovery = home.data / "error-signal-recovery.txt";

  AnalyticsE2e() {
    std::ifstream in(QUENLO_CONFIG_DOCUMENT);
    std::stringstream text;
    text << in.rdbuf();
    // Only the posting address is replaced in the real configuration document, so that requests go
    // to the loopback server. The pattern needs the value in single quotes.
    const std::string doc = std::regex_replace(text.str(), std::regex("posthog_api_url = '[^']*'"),
                                               "posthog_api_url = '" + server.url("/i/v0/e/") + "'");
    std::ofstream(config) << doc;
  }

  Result<ChildProcess> start(std::optional<std::string> freeze = std::nullopt) {
    return home.start({{"QUENLO_TEST_CONFIG", config.string()}, {"QUENLO_TEST_FREEZE_BLOCKING_JOB", freeze}});
  }
};

TEST_F(AnalyticsE2e, LaunchIsPostedAtStart) {
  // The analytics table lives in the encrypted database, whose key is in the keyring.
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  auto process = start();
  ASSERT_TRUE(process) << process.error().render();
  ASSERT_TRUE(wait_for_body(server, "\"event\":\"desktop.quenlo.launch\"")) << process->stderr_text();
  // front() is valid here because the wait above has seen at least one request.
  const auto request = server.requests().front();
  EXPECT_NE(request.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  ASSERT_TRUE(process->signal(SIGINT));
  EXPECT_EQ(process->wait(), 0);
}

TEST_F(AnalyticsE2e, TermThenCleanExitReportsNoSignalAbortDoes) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  // The core limit is inherited by child processes, so the deliberate abort below leaves no core
  // file.
  rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  {
    auto first = start();
    ASSERT_TRUE(first) << first.error().render();
    ASSERT_TRUE(wait_for_body(server, "desktop.quenlo.launch"));
    ASSERT_TRUE(first->signal(SIGTERM));
    EXPECT_EQ(first->wait(), 0);
    // SIGTERM is a normal quit: the exit code is 0 and nothing is left for the next start to
    // report.
    EXPECT_FALSE(fs::exists(recovery));
  }
  {
    auto second = start();
    ASSERT_TRUE(second) << second.error().render();
    // The first run's launch is still on the server's record, so this run's own launch is the
    // second.
    ASSERT_TRUE(wait_for_body(server, "desktop.quenlo.launch", 2));
    ASSERT_TRUE(second->signal(SIGABRT));
    // A negative result means the process died of that signal, so the abort was not turned into a
    // normal exit.
    EXPECT_EQ(second->wait(), -SIGABRT);
    EXPECT_TRUE(fs::exists(recovery));
  }
  // The aborted run leaves only the recovery file. No signal has been posted yet, because the
  // report is left to the next start.
  for (const auto& body : bodies(server)) EXPECT_EQ(body.find("signal_info_raw"), std::string::npos) << body;
  {
    auto third = start();
    ASSERT_TRUE(third) << third.error().render();
    // SIGABRT is 6 on Linux, and the third run reports it from the file the second left. The file
    // is gone afterwards, so the same signal is not reported again.
    ASSERT_TRUE(wait_for_body(server, "\"signal_value\":\"6\"")) << third->stderr_text();
    EXPECT_FALSE(fs::exists(recovery));
    ASSERT_TRUE(third->signal(SIGINT));
    EXPECT_EQ(third->wait(), 0);
  }
}

TEST_F(AnalyticsE2e, TermWhoseLastWorkIsAbandonedReportsNoSignal) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  {
    // The main thread never answers again, so the quit ends at the grace period.
    auto frozen = start("main");
    ASSERT_TRUE(frozen) << frozen.error().render();
    // The signal must wait until the main thread is really frozen, or the program could quit in
    // the ordinary way and the grace period would go untested.
    ASSERT_TRUE(frozen->wait_for_stderr("test-main-thread-frozen")) << frozen->stderr_text();
    ASSERT_TRUE(frozen->signal(SIGTERM));
    EXPECT_EQ(frozen->wait(), 0) << frozen->stderr_text();
    EXPECT_NE(frozen->stderr_text().find("quit: work still blocked after"), std::string::npos)
        << frozen->stderr_text();
    EXPECT_FALSE(fs::exists(recovery));
  }
  // The frozen run may or may not have posted its launch, so the count is taken now and the next
  // run is awaited as one more. With 0 seen it waits for 1, with 1 for 2.
  std::size_t launches = 0;
  for (const auto& body : bodies(server)) launches += body.find("desktop.quenlo.launch") != std::string::npos;
  auto next = start();
  ASSERT_TRUE(next) << next.error().render();
  ASSERT_TRUE(wait_for_body(server, "desktop.quenlo.launch", launches + 1));
  // The launch has arrived by now, so the next start had its chance to report; abandoned work must
  // not look like a crash.
  for (const auto& body : bodies(server)) EXPECT_EQ(body.find("signal_value"), std::string::npos) << body;
  ASSERT_TRUE(next->signal(SIGINT));
  EXPECT_EQ(next->wait(), 0);
}

}  // namespace
}  // namespace quenlo::e2e
