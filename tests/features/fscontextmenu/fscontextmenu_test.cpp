// The file managers' requests: which user data names what, the channel's
// bound, and what the task reports.
#include "features/fscontextmenu/fscontextmenu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/test_support.hpp"
#include "shell/app.hpp"
#include "support/test_app.hpp"

namespace quenlo::features::fscontextmenu {
namespace {

// Keeps each report's id and message, and the events to the web UI.
class ReportingApp : public test_support::TestApp {
 public:
  ReportingApp() {
    // Each entry is the id, a space and the error's message, such as "fscontextmenu-event-error
    // unknown_action x".
    set_report_sink([this](std::string_view id, const Error& error, const nlohmann::json*) {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::string(id) + " " + error.message());
    });
  }
  // Those of this feature (the attention request that goes with an error
  // shown to the user has no main thread here).
  std::vector<std::string> reports() const {
    // Returns a filtered copy made under the lock, in the order the reports came in.
    std::lock_guard lock(mutex_);
    std::vector<std::string> own;
    for (const auto& report : reports_)
      if (report.starts_with("fscontextmenu-")) own.push_back(report);
    return own;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 protected:
  // Records the event's name only; the target window and the payload are dropped.
  void deliver(std::optional<std::string_view>, std::string_view event, const shell::JsonText&) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
  }

 private:
  // Guards both lists. It is mutable because the const readers must lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<std::string> events_;
};

TEST(FsContextMenu, TheUserDataNamesTheRequest) {
  const std::vector<std::string> paths{"/d/c.mp4"};
  EXPECT_TRUE(std::holds_alternative<request::OpenFiles>(request_for(kOpenFiles, paths)));
  EXPECT_TRUE(std::holds_alternative<request::Compress>(request_for(kCompress, paths)));
  const auto here = request_for(kCompressHere, paths);
  ASSERT_TRUE(std::holds_alternative<request::CompressHere>(here));
  EXPECT_EQ(std::get<request::CompressHere>(here).paths, paths);
  // None of these may be taken for a known action, even the dotted name ending in "Compress". The
  // text is repeated in full, so the empty one leaves "unknown_action " with its trailing space.
  for (const std::string_view other : {"x", "", "com.quenlo.fs.contextmenu.Compress", "com.quenlo.fs.contextmenu."}) {
    const auto unknown = request_for(other, paths);
    ASSERT_TRUE(std::holds_alternative<request::Error>(unknown)) << other;
    EXPECT_EQ(std::get<request::Error>(unknown).text, "unknown_action " + std::string(other));
  }
}

TEST(FsContextMenu, ARequestBeyondTheUnreadBoundIsLost) {
  ReportingApp app;
  Handler handler(app);
  // Nothing in this test takes requests out, so exactly kChannelCapacity sends fit and the next
  // one is refused. The refusal shows only in the returned false; no report is made.
  for (std::size_t i = 0; i < kChannelCapacity; ++i) ASSERT_TRUE(handler.send(request::OpenFiles{{"/a.mp4"}})) << i;
  EXPECT_FALSE(handler.send(request::OpenFiles{{"/a.mp4"}}));
  EXPECT_TRUE(app.reports().empty());
}

TEST(FsContextMenu, AnUnknownActionIsReportedAndAFailedHandOverAlsoReachesTheWebUi) {
  runtime::test::CurrentRuntime current{2};
  ReportingApp app;
  // The channel is made here instead of through Handler, so the test holds both ends: it can queue
  // everything first and then close it.
  auto [sender, receiver] = runtime::channel<FsContextMenuRequest>(kChannelCapacity);
  ASSERT_EQ(sender.try_send(request_for("x", {})), runtime::TrySend::ok);
  // No media-files handler here: each hand-over fails under its request's id.
  ASSERT_EQ(sender.try_send(request_for(kOpenFiles, {"/a.mp4"})), runtime::TrySend::ok);
  ASSERT_EQ(sender.try_send(request_for(kCompressHere, {"/d/c.mp4"})), runtime::TrySend::ok);
  { auto gone = std::move(sender); }
  // The sender has been moved into a scope that ended, which closes the channel. run_requests
  // handles the three queued requests and then finishes; with a sender still alive, block_on would
  // keep waiting.
  runtime::test::block_on(current.rt(), run_requests(app, std::move(receiver)));
  // Reports follow the order of sending, one for each request; a failed hand-over does not stop
  // the ones after it.
  EXPECT_EQ(app.reports(), (std::vector<std::string>{"fscontextmenu-event-error unknown_action x",
                                                      "fscontextmenu-open-files-error mf-handler-not-managed",
                                                      "fscontextmenu-compress-here-handle-files-error mf-handler-not-managed"}));
  const auto events = app.events();
  // Two, not three: the unknown action is reported but not shown to the user, while both failed
  // hand-overs are.
  EXPECT_EQ(std::count(events.begin(), events.end(), "quenlo-core-errors"), 2) << testing::PrintToString(events);
  app.wind_down();
}

}  // namespace
}  // namespace quenlo::features::fscontextmenu
