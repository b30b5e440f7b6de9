// Signals sent to the real program: SIGABRT still kills and leaves its record
// in the recovery file for the next start; SIGTERM is a quit request, and a
// quit that goes through removes the record it wrote.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/private_home.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::IpcClient;

struct SignalCase {
  const char* name;
  int signal;
  int status;  // as ChildProcess::wait gives it: minus the signal for a death by signal
  bool record_kept;

  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class SignalE2e : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalE2e, LeavesTheRecoveryFileAndEndsAsExpected) {
  const SignalCase& c = GetParam();
  // The deliberate abort must not leave a core dump behind (the child inherits this).
  rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);

  PrivateHome home;
  auto process = home.start();
  ASSERT_TRUE(process) << process.error().render();
  // Serving its socket means the start-up routine is past the signal set-up.
  auto client = IpcClient::connect(home.socket, test_support::default_timeout, &*process);
  ASSERT_TRUE(client) << client.error().render();

  ASSERT_TRUE(process->signal(c.signal));
  EXPECT_EQ(process->wait(), c.status) << process->stderr_text();

  const fs::path file = home.data / "error-signal-recovery.txt";
  if (!c.record_kept) {
    EXPECT_FALSE(fs::exists(file)) << "a completed quit leaves no record";
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  // One line, no line feed.
  EXPECT_TRUE(std::regex_match(text.str(), std::regex("signal=" + std::to_string(c.signal) + " timestamp=[0-9]+")))
      << text.str();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalE2e,
                         ::testing::Values(SignalCase{"term_quits_normally", SIGTERM, 0, false},
                                           SignalCase{"abort_kills", SIGABRT, -SIGABRT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlo::e2e
