// Quit requests end the real program with status 0 even when blocking work
// never returns: it is abandoned after a grace period, not waited for.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/private_home.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

using test_support::IpcClient;

struct StopCase {
  const char* name;
  int signal;
  bool frozen_job;  // a blocking job that never returns is running

  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class StopE2e : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopE2e, EndsWithStatusZero) {
  const StopCase& c = GetParam();
  PrivateHome home;
  auto process = home.start(
      {{"QUENLO_TEST_FREEZE_BLOCKING_JOB", c.frozen_job ? std::optional<std::string>("1") : std::nullopt}});
  ASSERT_TRUE(process) << process.error().render();
  auto client = IpcClient::connect(home.socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render();
  // A connection still waiting to be accepted is reset, not closed, when the
  // program ends: one answer shows it was taken.
  auto answered = client->call("feature_nope");
  ASSERT_TRUE(answered) << answered.error().render();
  if (c.frozen_job) {
    ASSERT_TRUE(process->wait_for_stderr("test-blocking-job-frozen")) << process->stderr_text();
  }

  ASSERT_TRUE(process->signal(c.signal));
  auto status = process->wait();
  ASSERT_TRUE(status) << "still running:\n" << process->stderr_text();
  EXPECT_EQ(*status, 0) << process->stderr_text();
  EXPECT_TRUE(client->closed_by_peer());
  // The frozen job can only have been abandoned.
  if (c.frozen_job) {
    EXPECT_NE(process->stderr_text().find("quit: work still blocked after"), std::string::npos)
        << process->stderr_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopE2e,
                         ::testing::Values(StopCase{"interrupt_with_a_frozen_job", SIGINT, true},
                                           StopCase{"terminate_with_a_frozen_job", SIGTERM, true},
                                           StopCase{"hangup_with_a_frozen_job", SIGHUP, true},
                                           StopCase{"hangup", SIGHUP, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlo::e2e
