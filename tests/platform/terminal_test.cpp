// Starting a program detached, as the terminal command does: what it answers
// for a program that keeps running, one that ends at once, and one that is missing.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "platform/terminal.hpp"
#include "support/case_name.hpp"
#include "support/failure.hpp"

namespace quenlo::platform::terminal {
namespace {

using namespace std::chrono_literals;

struct EndsCase {
  const char* name;
  std::string script;
  bool answer;
};

class EndsAtOnce : public ::testing::TestWithParam<EndsCase> {};

TEST_P(EndsAtOnce, AnswersByItsStatus) {
  // A long grace: the child surely ends within it.
  auto answer = start_detached("sh", {"-c", GetParam().script}, 30s);
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(*answer, GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Table, EndsAtOnce,
                         ::testing::Values(EndsCase{"success", "exit 0", true},
                                           EndsCase{"failure_status", "exit 3", false},
                                           EndsCase{"killed", "kill -TERM $$", false}),
                         test_support::CaseName());

TEST(StartDetached, AMissingProgramCannotBeStarted) {
  EXPECT_EQ(test_support::failure_message(start_detached("quenlo-no-such-terminal", {}, 1s)), "No such file or directory");
}

TEST(StartDetached, AProgramStillRunningCountsAsStartedInASessionOfItsOwn) {
  pid_t pid = -1;
  // A zero grace: nothing has ended yet, so the start counts as done.
  auto answer = start_detached("sh", {"-c", "exec sleep 60"}, 0ms, &pid);
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_TRUE(*answer);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace quenlo::platform::terminal
