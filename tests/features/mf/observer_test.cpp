// The engine-events observer: which job events re-run the scheduling pass,
// and the pace at which progress reaches the windows.
#include "features/mf/observer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "features/mf/processing_support.hpp"
#include "support/case_name.hpp"

namespace quenlo::features::mf::test {
namespace {

using ::testing::IsEmpty;
using Kind = ext::engine::JobEvent::Kind;

struct NotificationCase {
  std::string name;
  ext::engine::JobEvent::Kind kind;
  bool has_extension;
  bool starts;
  std::size_t reports;
};

class Observer : public ProcessingFixture, public ::testing::WithParamInterface<NotificationCase> {
 public:
  void SetUp() override {
    ProcessingFixture::SetUp();
    app_.listen(std::string(kFilesEvent), [this](const shell::Event&) {
      {
        std::lock_guard lock(m_);
        ++emitted_;
      }
      cv_.notify_all();
    });
  }
  bool wait_for_state() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, analytics::test::kHangGuard, [&] { return emitted_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t emitted_ = 0;
};

TEST_P(Observer, RerunsThePassForEveryEventButAPlainChange) {
  const NotificationCase& c = GetParam();
  if (c.has_extension) put_extension("ext_video", MediaType::Video);
  add("file_a");
  auto [sender, receiver] = runtime::unbounded_channel<ext::engine::JobEvent>();
  runtime::spawn(observer::observe_executor_events(handler, std::move(receiver)));
  ASSERT_TRUE(sender.send(ext::engine::JobEvent{"file_a", c.kind}));

  // The state goes out after the pass, if there was one.
  ASSERT_TRUE(wait_for_state());
  if (c.starts) {
    EXPECT_TRUE(started->wait_for(1));
  } else {
    EXPECT_THAT(started->list(), IsEmpty());
  }
  EXPECT_EQ(analytics::test::errors_of(tracked_so_far(), "observe-executor-events-trigger").size(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(Cases, Observer,
                         ::testing::Values(NotificationCase{"QueuedOnlyRefreshes", Kind::Changed, true, false, 0},
                                           NotificationCase{"Completed", Kind::Completed, true, true, 0},
                                           NotificationCase{"TaskEnded", Kind::TaskEnded, true, true, 0},
                                           NotificationCase{"FailedPassIsReported", Kind::Failed, false, false, 1}),
                         test_support::CaseName());

// Events already waiting when the observer looks share one pass: a pass
// that cannot run (no extension) is reported once, not once per event.
class Batching : public ProcessingFixture {};

TEST_F(Batching, EventsThatArriveTogetherShareOnePass) {
  add("file_a");
  add("file_b");
  auto [sender, receiver] = runtime::unbounded_channel<ext::engine::JobEvent>();
  for (const auto& [id, kind] : std::vector<std::pair<std::string, Kind>>{
           {"file_a", Kind::Completed}, {"file_a", Kind::TaskEnded}, {"file_b", Kind::Changed}, {"file_b", Kind::Failed}})
    ASSERT_TRUE(sender.send(ext::engine::JobEvent{id, kind}));
  {
    // Dropping the last sender ends the observer once it has taken everything.
    auto gone = std::move(sender);
  }
  block_on(observer::observe_executor_events(handler, std::move(receiver)));
  EXPECT_EQ(analytics::test::errors_of(tracked_so_far(), "observe-executor-events-trigger").size(), 1U);
}

// ---------------------------------------------------------------- pace

// A clock the test moves and a timer the test fires.
struct ManualTime {
  ProgressPace::Clock::time_point now{};
  std::vector<std::pair<ProgressPace::Clock::time_point, std::function<void()>>> due;

  ProgressPace::Options options() {
    return {.interval = kProgressInterval,
            .now = [this] { return now; },
            .after = [this](ProgressPace::Clock::duration delay, std::function<void()> f) {
              due.emplace_back(now + delay, std::move(f));
            }};
  }
  // Moves on and runs what fell due.
  void advance(std::chrono::milliseconds by) {
    now += by;
    auto ready = std::partition(due.begin(), due.end(), [&](const auto& d) { return d.first > now; });
    std::vector<std::function<void()>> run;
    for (auto it = ready; it != due.end(); ++it) run.push_back(std::move(it->second));
    due.erase(ready, due.end());
    for (auto& f : run) f();
  }
};

class Pace : public ProcessingFixture {
 public:
  void SetUp() override {
    ProcessingFixture::SetUp();
    app_.listen(std::string(kFilesEvent), [this](const shell::Event& event) {
      std::lock_guard lock(m_);
      lists_.push_back(event.payload.get<std::string>());
    });
  }
  // File a's state in each list the listeners heard, as "type stage progress".
  std::vector<std::string> states_of_a() {
    app_.flush_listeners();
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const std::string& list : lists_) {
      const json status = json::parse(list)["file_a"]["status"];
      std::string state = status["type"].get<std::string>();
      if (status.contains("stage")) state += " " + status["stage"]["id"].get<std::string>();
      if (status.contains("progress") && status["progress"].contains("percentage"))
        state += " " + std::to_string(status["progress"]["percentage"].get<int>());
      out.push_back(state);
    }
    return out;
  }
  // Stores the job, then tells the pace as the observer would.
  void change(ProgressPace& pace, Job next) {
    handler->engine()->jobs.insert("file_a", std::move(next));
    pace.job_changed("file_a", handler->engine()->jobs.get("file_a"));
  }

 private:
  std::mutex m_;
  std::vector<std::string> lists_;
};

Job running_a(std::string stage, std::uint64_t index, float percentage) {
  return Job{Job::Running{"file_a", "/in/a", percentage, engine::JobStage{std::move(stage), index, 2, "x"}}};
}

TEST_F(Pace, ProgressTicksAreCoalescedAndEveryStateChangeGoesOutInOrder) {
  add("file_a");
  ManualTime time;
  ProgressPace pace(time.options(), [this] { handler->emit_state_to_frontend(false); });

  change(pace, Job{Job::Queued{"file_a", "/in/a"}});
  change(pace, Job{Job::Pending{"file_a", "/in/a"}});
  change(pace, running_a("encode", 0, 0.0f));
  // Twenty ticks within one interval: one trailing state, with the last value.
  for (int p = 1; p <= 20; ++p) change(pace, running_a("encode", 0, static_cast<float>(p)));
  EXPECT_EQ(time.due.size(), 1U);
  time.advance(kProgressInterval);
  // A tick after a quiet interval goes out at once.
  time.advance(kProgressInterval * 3 / 2);
  change(pace, running_a("encode", 0, 30.0f));
  // A held tick does not hold back the next stage, nor is the stage repeated.
  change(pace, running_a("encode", 0, 40.0f));
  change(pace, running_a("mux", 1, 0.0f));
  time.advance(kProgressInterval);
  change(pace, Job{Job::Completed{"file_a", "/in/a", engine::JobStage::completed("x"), std::nullopt, 5}});

  EXPECT_THAT(states_of_a(), ::testing::ElementsAre("pending", "processing pending", "processing encode 0",
                                                    "processing encode 20", "processing encode 30",
                                                    "processing mux 0", "completed completed"));
  EXPECT_TRUE(time.due.empty());
}

// The last tick before a pause is never lost.
TEST_F(Pace, TheLastTickGoesOutAfterTheInterval) {
  add("file_a");
  ManualTime time;
  ProgressPace pace(time.options(), [this] { handler->emit_state_to_frontend(false); });
  change(pace, running_a("encode", 0, 10.0f));
  change(pace, running_a("encode", 0, 11.0f));
  EXPECT_THAT(states_of_a(), ::testing::ElementsAre("processing encode 10"));
  time.advance(kProgressInterval);
  EXPECT_THAT(states_of_a(), ::testing::ElementsAre("processing encode 10", "processing encode 11"));
}

}  // namespace
}  // namespace quenlo::features::mf::test
