// The engine-events observer: which job events re-run the scheduling pass.
#include "features/mf/observer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace quenlo::features::mf::test
