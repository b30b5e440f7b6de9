// The web UI's own ffmpeg runs with Debian's ffmpeg: the events of a run,
// starts that replace the current run, and kills.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "features/ffmpegremote/executor.hpp"
#include "features/mf/bare_handler.hpp"
#include "runtime/test_support.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::ffmpegremote {
namespace {

using runtime::test::block_on;
using test_support::default_timeout;
using test_support::eventually;

// Runs until it is killed, at the pace of real time.
const std::vector<std::string> kEndless{"-re", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=5", "-f", "null", "-"};

// Runs the executor against a test app and records the text of each output event. Events arrive
// through the listener while the test thread polls, so `events` is touched only under `mutex`.
class RemoteTest : public ::testing::Test {
 protected:
  runtime::test::CurrentRuntime current{4};
  runtime::Runtime& rt = current.rt();
  test_support::TestApp app;
  Executor executor{app, service::ffmpeg::Ffmpeg([](std::string) { return mf::test::executable_at("/usr/bin/ffmpeg"); },
                                                [] { return mf::test::acceleration(false); })};
  std::mutex mutex;
  std::vector<std::string> events;

  void SetUp() override {
    app.listen(std::string(kOutputEvent), [this](const shell::Event& e) {
      std::lock_guard lock(mutex);
      events.push_back(e.text.str());
    });
  }
  // Members are destroyed in reverse order, `events` and `mutex` before `app`, so the app is wound
  // down here, while what the listener uses still exists.
  void TearDown() override { app.wind_down(); }

  std::vector<std::string> exits() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.starts_with(R"({"type":"exit")")) out.push_back(e);
    return out;
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), text));
  }
  // Asks the system instead of the executor: `pgrep` prints one line for each direct child of this
  // process named exactly ffmpeg.
  std::size_t ffmpeg_children() {
    const auto listed = test_support::run_command("pgrep -x -P " + std::to_string(::getpid()) + " ffmpeg");
    return static_cast<std::size_t>(std::count(listed.output.begin(), listed.output.end(), '\n'));
  }
  bool registered(const std::string& id) {
    const auto task = executor.current();
    return task && task->task_id == id;
  }
};

// Signal 9 is SIGKILL. The whole event text is compared, so field order counts.
constexpr const char* kKilled = R"({"type":"exit","output":{"type":"signal","signal":9},"killed":true})";

TEST_F(RemoteTest, ASecondStartKillsTheFirstAndRefusedArgumentsEndWithFfmpegsCode) {
  executor.start("first", kEndless);
  // Makes sure that the first run is in place before the second start replaces it.
  ASSERT_TRUE(eventually([&] { return registered("first"); }, default_timeout));
  executor.start("second", {"-i", "/nonexistent/input.mp4"});
  ASSERT_TRUE(eventually([&] { return exits().size() == 2; }, default_timeout));
  EXPECT_EQ(count(kKilled), 1u);
  EXPECT_EQ(count(R"({"type":"exit","output":{"type":"code","code":1},"killed":false})"), 1u);
  EXPECT_EQ(count(R"({"type":"stderr","line":"/nonexistent/input.mp4: No such file or directory"})"), 1u);
  // A run that has ended by itself stays registered until it is replaced or killed.
  EXPECT_TRUE(registered("second"));
}

TEST_F(RemoteTest, BackToBackStartsNeverLeaveTwoRunsAlive) {
  for (int i = 0; i < 100; ++i) {
    executor.start("a" + std::to_string(i), kEndless);
    executor.start("b" + std::to_string(i), kEndless);
  }
  // Of 200 starts, each but the last is replaced by the next one, which gives 199 killed runs and
  // leaves b99 alive. The kill below brings the count to 200.
  ASSERT_TRUE(eventually([&] { return count(kKilled) == 199; }, std::chrono::minutes(2))) << count(kKilled);
  EXPECT_TRUE(eventually([&] { return ffmpeg_children() == 1; }, default_timeout)) << ffmpeg_children();
  EXPECT_TRUE(registered("b99"));
  block_on(rt, executor.kill());
  EXPECT_TRUE(eventually([&] { return count(kKilled) == 200 && ffmpeg_children() == 0; }, default_timeout));
}

TEST_F(RemoteTest, AKillAfterTheRunEndedAnswersNullAndSoDoesTheNext) {
  executor.start("version", {"-version"});
  ASSERT_TRUE(eventually([&] { return exits().size() == 1; }, default_timeout));
  EXPECT_EQ(exits().front(), R"({"type":"exit","output":{"type":"code","code":0},"killed":false})");
  EXPECT_TRUE(registered("version"));
  block_on(rt, executor.kill());
  EXPECT_FALSE(executor.current());
  block_on(rt, executor.kill());
  // Lets pending events reach the listener, so that a wrong second exit event would be counted.
  app.flush_listeners();
  EXPECT_EQ(exits().size(), 1u);
  // `exits` and `count` take this same non-recursive mutex and must not be called while it is
  // held.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(events.front().starts_with(R"({"type":"stdout","line":"ffmpeg version )")) << events.front();
}

}  // namespace
}  // namespace quenlo::features::ffmpegremote
