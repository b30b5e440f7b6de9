// A window's drag overlay: the page's payload of each drag step, the shared
// coordinate cast and path rule, the forwarding of one window's reports to
// its page and to the error reports, and the mouse-events mediator.
#include "corvane/init/drag_overlay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvane/init/mouse_events_mediator.hpp"
#include "runtime/test_support.hpp"  // block_on
#include "support/eventually.hpp"
#include "support/running_shell.hpp"

namespace quenlo::corvane::init::macos_drag_overlay {
namespace {

using shell::DragOverlayEvent;
using Kind = DragOverlayEvent::Kind;
constexpr std::chrono::seconds kLimit{30};

TEST(DragOverlayPayload, EachStepHasItsMembersInOrder) {
  const struct {
    DragOverlayEvent event;
    std::string_view name;
    std::string text;
  } cases[] = {
      {{.kind = Kind::enter, .position = {3, -4}, .paths = {"/a b.png", "/c.mp4"}},
       "drag-enter",
       R"({"position":{"x":3,"y":-4},"paths":["/a b.png","/c.mp4"]})"},
      {{.kind = Kind::over, .position = {5, 6}, .paths = {"/ignored"}}, "drag-over", R"({"position":{"x":5,"y":6}})"},
      {{.kind = Kind::drop, .position = {1, 2}, .paths = {"/a"}, .alt_is_pressed = true},
       "drag-drop",
       R"({"position":{"x":1,"y":2},"paths":["/a"],"alt_is_pressed":true})"},
      {{.kind = Kind::drop}, "drag-drop", R"({"position":{"x":0,"y":0},"paths":[],"alt_is_pressed":false})"},
      {{.kind = Kind::leave}, "drag-leave", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::drag_event_name(c.event.kind), c.name);
    EXPECT_EQ(shell::drag_event_payload(c.event).str(), c.text) << c.name;
  }
  EXPECT_TRUE(shell::drag_event_name(Kind::error).empty());
}

TEST(DragOverlayPosition, SaturatesAtTheLimitsAndNanIsZero) {
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  const std::pair<double, std::int32_t> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 0}, {1e12, high}, {-1e12, low},
      {std::numeric_limits<double>::infinity(), high}, {-std::numeric_limits<double>::infinity(), low},
      {12.9, 12}, {-3.7, -3}, {2147483647.0, high}, {-2147483648.0, low}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(shell::saturating_i32(value), expected) << value;
}

TEST(DragOverlayPaths, EmptyHiddenAndTemporaryPathsAreLeftOut) {
  const struct {
    std::string_view path;
    bool skip_temporary;
    bool kept;
  } cases[] = {
      {"/home/u/a.png", true, true},     {"", false, false},
      {"/home/u/.hidden.png", false, false}, {".relative", false, false},
      {"/var/folders/x/a.png", true, false}, {"/var/folders/x/a.png", false, true},
      {"/home/u/dir.d/a", true, true},       {"/home/u/.config/", false, false},
      {"/home/u/folder/", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::keeps_dragged_path(c.path, c.skip_temporary), c.kept) << c.path;
}

// What the app's listeners and its report sink heard.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> events;  // "target name payload"
  std::vector<std::string> reports;  // "id message payload"
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size() + reports.size();
  }
};

TEST(DragOverlayForwarding, EachReportGoesToItsWindowAndErrorsAreReported) {
  test_support::RunningShell running;
  shell::App& app = running.app();
  Heard heard;
  for (const char* name : {"drag-enter", "drag-over", "drag-drop", "drag-leave"})
    app.listen(name, [&heard](const shell::Event& e) {
      std::lock_guard lock(heard.mutex);
      heard.events.push_back(std::string(e.target.value_or("*")) + " " + std::string(e.name) + " " + e.text.str());
    });
  app.set_report_sink([&heard](std::string_view id, const Error& error, const nlohmann::json* payload) {
    std::lock_guard lock(heard.mutex);
    heard.reports.push_back(std::string(id) + " " + error.message() + " " + (payload ? payload->dump() : "-"));
  });
  running.run([&] {
    auto state = setup(app, "main", false);
    ASSERT_TRUE(state) << state.error().render();
    EXPECT_TRUE((*state)->directory.ends_with("/macos-temporary-items-screencaptureui"));
    EXPECT_FALSE((*state)->track_mouse);
    const DragOverlayEvent steps[] = {
        {.kind = Kind::enter, .position = {1, 2}, .paths = {"/a", "/b"}},
        {.kind = Kind::over, .position = {3, 4}},
        {.kind = Kind::error, .message = "drag-data-read-error x"},
        {.kind = Kind::drop, .position = {5, 6}, .paths = {"/a", "/b"}, .alt_is_pressed = true},
        {.kind = Kind::leave},
    };
    for (const DragOverlayEvent& step : steps) {
      // One place in the channel: each waits for the one before to be taken.
      Result<void> sent = runtime::test::block_on(running.rt(), (*state)->drag.send(step));
      ASSERT_TRUE(sent);
    }
    EXPECT_TRUE(test_support::eventually([&] { return heard.size() >= 5; }, kLimit));
  });
  std::lock_guard lock(heard.mutex);
  // Each event name has a listener of its own, each on its own thread: what
  // they heard, not in which order.
  std::sort(heard.events.begin(), heard.events.end());
  EXPECT_EQ(heard.events, (std::vector<std::string>{
                              R"(main drag-drop {"position":{"x":5,"y":6},"paths":["/a","/b"],"alt_is_pressed":true})",
                              R"(main drag-enter {"position":{"x":1,"y":2},"paths":["/a","/b"]})",
                              "main drag-leave null",
                              R"(main drag-over {"position":{"x":3,"y":4}})",
                          }));
  EXPECT_EQ(heard.reports, (std::vector<std::string>{
                               R"(macos-drag-overlay-error drag-data-read-error x {"window_label":"main"})"}));
}

}  // namespace
}  // namespace quenlo::corvane::init::macos_drag_overlay

namespace quenlo::corvane::init::mediator {
namespace {

using runtime::test::block_on;

// Sends until the loop takes the byte (its input holds one).
void offer(MouseEventsMediator& mediator, std::uint8_t byte) {
  EXPECT_TRUE(test_support::eventually([&] { return mediator.send(byte) == runtime::TrySend::ok; },
                                       std::chrono::seconds(30), std::chrono::milliseconds(1)));
}

TEST(MouseEventsMediator, EachSubscriberGetsEveryByteInOrderAndWithoutOneTheyAreDropped) {
  runtime::Runtime rt{2};
  runtime::Runtime::set_current(&rt);
  auto [mediator, input] = MouseEventsMediator::create();
  runtime::spawn(MouseEventsMediator::run(std::move(input), mediator->subscribers()));

  // Nobody listens: 7 is taken and dropped (8 got in, so 7 was out; 9 got
  // in, so the loop was done with 7).
  offer(*mediator, 7);
  offer(*mediator, 8);
  offer(*mediator, 9);
  auto [first_sender, first] = runtime::channel<std::uint8_t>(1);
  auto [second_sender, second] = runtime::channel<std::uint8_t>(1);
  mediator->subscribe("popover-manager", first_sender);
  mediator->subscribe("other", second_sender);
  offer(*mediator, shell::kPointerEntered);
  offer(*mediator, shell::kPointerExited);
  // Each subscriber in turn, each byte waiting for room: both hear the
  // same bytes in the same order, ending with 0 then 1.
  std::vector<std::uint8_t> heard_first, heard_second;
  while (heard_first.size() < 2 || heard_first[heard_first.size() - 2] != shell::kPointerEntered ||
         heard_first.back() != shell::kPointerExited) {
    heard_first.push_back(*block_on(rt, first.recv()));
    heard_second.push_back(*block_on(rt, second.recv()));
    ASSERT_LE(heard_first.size(), 4U);
  }
  EXPECT_EQ(heard_first, heard_second);
  EXPECT_EQ(std::count(heard_first.begin(), heard_first.end(), 7), 0);

  // One that left hears nothing more; the others go on.
  mediator->unsubscribe("other");
  offer(*mediator, shell::kPointerEntered);
  EXPECT_EQ(block_on(rt, first.recv()), std::optional<std::uint8_t>(shell::kPointerEntered));
  EXPECT_FALSE(second.ready());
  rt.shutdown();
  runtime::Runtime::set_current(nullptr);
}

}  // namespace
}  // namespace quenlo::corvane::init::mediator
