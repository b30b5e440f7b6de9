// Files from outside the windows, on a desktop of the test's own: drags from
// another program onto the main window reach its page as drag events (Alt
// at the drop included) while other drags and clicks still reach the page;
// the popover's webview reports the pointer to the mouse-events mediator
// and the main window's does not; the drag-and-drop manager sees drags
// anywhere and every release of the left button.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/desktop_env.hpp"
#include "e2e/webui_desktop.hpp"
#include "platform/keyring_session.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::eventually;

constexpr auto kStep = std::chrono::milliseconds(200);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// Where the window's own area is on the screen (xwininfo: the frame is not
// counted, as it is by xdotool's geometry).
Rect geometry(const test::XServer& x, const std::string& id) {
  const std::string text = x.run("xwininfo -id " + id);
  const auto number = [&text](const std::string& label) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(label + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : 0;
  };
  return {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
}

std::string one_window(const test::XServer& x, const std::string& label) {
  std::vector<std::string> found;
  eventually([&] { return (found = program_windows(x, label)).size() == 1; }, test_support::default_timeout);
  return found.size() == 1 ? found.front() : std::string();
}

// The program that offers a drag, at the top left of the screen.
class DragSource {
 public:
  DragSource(const test::XServer& x, std::vector<std::string> args) : x_(x) {
    test_support::ProcessOptions options;
    options.exe = QUENLO_DRAG_SOURCE;
    options.args = {"20", "20"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env["DISPLAY"] = x.display();
    options.env["GDK_BACKEND"] = "x11";
    options.env["NO_AT_BRIDGE"] = "1";
    auto started = test_support::ChildProcess::start(options);
    if (started) process_.emplace(std::move(*started));
    EXPECT_TRUE(process_) << (started ? "" : started.error().render());
    eventually([&] { return !x.run("xdotool search --onlyvisible --name ^drag-source$").empty(); },
               test_support::default_timeout);
    const std::string id = x.run("xdotool search --onlyvisible --name ^drag-source$");
    area_ = geometry(x, id.substr(0, id.find('\n')));
  }

  // Presses inside the window and moves until the drag has begun.
  void begin() {
    ASSERT_TRUE(x_.xdotool("mousemove " + std::to_string(area_.x + 40) + " " + std::to_string(area_.y + 40)));
    ASSERT_TRUE(x_.xdotool("mousedown 1"));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(x_.xdotool("mousemove_relative 5 5"));
  }

 private:
  const test::XServer& x_;
  std::optional<test_support::ChildProcess> process_;
  Rect area_;
};

class Drops : public ::testing::Test {
 protected:
  void start() {
    d.start({}, {{"QUENLO_TEST_POPOVER_OVERLAY", "1"}, {"QUENLO_TEST_DRAGNDROP_MANAGER", "1"}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(d.page_ready()) << d.log();
    main = geometry(d.x, one_window(d.x, "main"));
    popover = geometry(d.x, one_window(d.x, "popover"));
    ASSERT_GT(main.width, 0);
    ASSERT_GT(popover.width, 0);
  }

  bool move(int x, int y) { return d.x.xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y)); }

  // Moves the pointer to (x, y) and a little beside it, round after round,
  // until the event comes; its payload.
  json move_until(int x, int y, const std::string& event) {
    json payload;
    int round = 0;
    const bool came = eventually(
        [&] {
          const int shift = 2 * (round++ % 2);
          if (!move(x + shift, y + shift)) return false;
          auto got = d.road.client->wait_event(event, kStep);
          if (!got) {
            ignore_error(got, "not yet");
            return false;
          }
          payload = *got;
          return true;
        },
        test_support::default_timeout, std::chrono::milliseconds(1));
    EXPECT_TRUE(came) << event << "\n" << d.log();
    return payload;
  }

  // How many of the event were queued; they are gone then.
  int drain(const std::string& event) {
    int count = 0;
    while (true) {
      auto got = d.road.client->wait_event(event, std::chrono::milliseconds(0));
      if (!got) {
        ignore_error(got, "none left");
        return count;
      }
      ++count;
    }
  }

  json next(const std::string& event) {
    auto got = d.road.client->wait_event(event);
    EXPECT_TRUE(got) << event << ": " << (got ? "" : got.error().render()) << d.log();
    return got ? *got : json();
  }

  // How many pointer bytes came before the next DragEnded, which a click on
  // an empty stretch of the screen brings.
  int bytes_until_click() {
    EXPECT_TRUE(move(kEmptyX, kEmptyY));
    EXPECT_TRUE(d.x.xdotool("click 1"));
    EXPECT_EQ(next("__test_dragndrop_message"), json({{"type", "DragEnded"}}));
    return drain("__test_mouse_event");
  }

  static constexpr int kEmptyX = 1250, kEmptyY = 1000;
  WebDesktop d;
  Rect main, popover;
};

TEST_F(Drops, FromOtherProgramsOntoTheWindowsAndAnywhereOnTheScreen) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path a = d.road.clips / "a b.png";
  const fs::path b = d.road.clips / "c.mp4";
  for (const auto& path : {a, b}) std::ofstream(path) << "x";
  const json both = json::array({a.string(), b.string()});
  const int mx = main.center_x(), my = main.center_y();

  // Two files onto the main window, without and then with Alt held at the
  // drop; the manager counts each as a drag of files.
  for (const bool alt : {false, true}) {
    SCOPED_TRACE(alt ? "with Alt" : "without Alt");
    DragSource source(d.x, {"files", a.string(), b.string()});
    source.begin();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(move_until(mx, my, "drag-enter")["paths"], both);
    EXPECT_TRUE(move_until(mx + 40, my + 40, "drag-over")["position"]["x"].is_number_integer());
    if (alt) {
      ASSERT_TRUE(d.x.xdotool("keydown alt"));
    }
    ASSERT_TRUE(d.x.xdotool("mouseup 1"));
    const json dropped = next("drag-drop");
    if (alt) {
      ASSERT_TRUE(d.x.xdotool("keyup alt"));
    }
    EXPECT_EQ(dropped["paths"], both);
    EXPECT_EQ(dropped["alt_is_pressed"], alt);
    EXPECT_TRUE(dropped["position"]["y"].is_number_integer());
    EXPECT_EQ(next("__test_dragndrop_message"),
              json({{"type", "FilesDragged"}, {"paths", json::array()}, {"option_held", false}}));
    EXPECT_EQ(next("__test_dragndrop_message"), json({{"type", "DragEnded"}}));
  }

  // A drag that leaves again.
  {
    DragSource source(d.x, {"files", a.string()});
    source.begin();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(move_until(mx, my, "drag-enter")["paths"], json::array({a.string()}));
    EXPECT_TRUE(move_until(kEmptyX, kEmptyY, "drag-leave").is_null());
    // Released outside every window: the manager saw a drag of files all the same.
    ASSERT_TRUE(d.x.xdotool("mouseup 1"));
    EXPECT_EQ(next("__test_dragndrop_message")["type"], "FilesDragged");
    EXPECT_EQ(next("__test_dragndrop_message"), json({{"type", "DragEnded"}}));
  }

  // A text drag is the page's own: the page sees it, the shell sends no
  // drag event, and the manager counts it as empty (no FilesDragged before
  // its DragEnded).
  for (const char* event : {"drag-enter", "drag-over", "drag-drop", "drag-leave"}) drain(event);
  ASSERT_TRUE(d.eval(R"(
    globalThis.__seen = [];
    document.addEventListener('dragenter', () => __seen.push('dragenter'), true);
    return true;)").ok);
  {
    DragSource source(d.x, {"text", "some words"});
    source.begin();
    ASSERT_FALSE(HasFatalFailure());
    int round = 0;
    EXPECT_TRUE(eventually(
        [&] {
          const int shift = 2 * (round++ % 2);
          return move(mx + shift, my + shift) && d.eval("return __seen.length > 0").value == true;
        },
        test_support::default_timeout, kStep));
    ASSERT_TRUE(d.x.xdotool("mouseup 1"));
    EXPECT_EQ(next("__test_dragndrop_message"), json({{"type", "DragEnded"}}));
  }
  for (const char* event : {"drag-enter", "drag-over", "drag-drop", "drag-leave"}) EXPECT_EQ(drain(event), 0) << event;

  // A click reaches a button of the page: the page lies at the bottom of the
  // window, under its menu bar.
  const json button = d.eval(R"(
    globalThis.__clicks = 0;
    document.addEventListener('click', (e) => {
      if (!e.target.closest('button')) return;
      __clicks += 1;
      e.preventDefault();
      e.stopPropagation();
    }, true);
    // The first button that is on screen and not covered.
    for (const b of document.querySelectorAll('button')) {
      const r = b.getBoundingClientRect();
      const x = Math.round(r.x + r.width / 2), y = Math.round(r.y + r.height / 2);
      if (r.width > 0 && document.elementFromPoint(x, y)?.closest('button') === b) return [x, y, innerHeight];
    }
    return null;)").value;
  ASSERT_TRUE(button.is_array() && button.size() == 3) << button;
  const int page_top = main.y + main.height - button[2].get<int>();
  ASSERT_TRUE(move(main.x + button[0].get<int>(), page_top + button[1].get<int>()));
  ASSERT_TRUE(d.x.xdotool("click 1"));
  EXPECT_TRUE(eventually([&] { return d.eval("return __clicks").value == 1; }, test_support::default_timeout, kStep));
  EXPECT_EQ(next("__test_dragndrop_message"), json({{"type", "DragEnded"}}));

  // The pointer over the popover's page gives 0 then 1; over the main
  // window's, nothing.
  EXPECT_EQ(bytes_until_click(), 0);
  ASSERT_TRUE(move(popover.center_x(), popover.center_y()));
  EXPECT_EQ(next("__test_mouse_event"), json({{"byte", 0}}));
  ASSERT_TRUE(move(kEmptyX, kEmptyY));
  EXPECT_EQ(next("__test_mouse_event"), json({{"byte", 1}}));
  ASSERT_TRUE(move(mx, my));
  ASSERT_TRUE(move(mx + 50, my + 50));
  EXPECT_EQ(bytes_until_click(), 0);

  // The page may set the manager's count again at any time.
  const auto synced = d.call("feature_dragndrop_sync_current_change_count");
  EXPECT_TRUE(synced.ok && synced.value.is_null()) << synced.value;
}

// Without the test's own manager the popover's observers follow the
// desktop's drags: a text drag brings nothing, files dragged outside our
// windows make the drop zone active and bring the panel, and the drag's end
// hides it again when it holds no files.
TEST_F(Drops, FilesDraggedOnTheDesktopBringThePopoverAndATextDragDoesNot) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  QUENLO_SKIP_UNLESS_TEST_BUILD();
  d.start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(d.page_ready()) << d.log();
  const fs::path a = d.road.clips / "a.png";
  std::ofstream(a) << "x";
  const auto shown = [&] {
    return d.call("__test_window_state", {{"label", "popover"}}).value.value("shown", false);
  };
  {
    drain("global-dragndrop-state");
    DragSource source(d.x, {"text", "some words"});
    source.begin();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(move(kEmptyX, kEmptyY));
    ASSERT_TRUE(d.x.xdotool("mouseup 1"));
    EXPECT_EQ(next("global-dragndrop-state"), json({{"type", "INACTIVE"}}));
    EXPECT_FALSE(shown());
  }
  {
    drain("global-dragndrop-state");
    DragSource source(d.x, {"files", a.string()});
    source.begin();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(move(kEmptyX, kEmptyY));
    EXPECT_EQ(next("global-dragndrop-state"), json({{"type", "ACTIVE"}}));
    EXPECT_TRUE(eventually(shown, test_support::default_timeout)) << d.log();
    ASSERT_TRUE(d.x.xdotool("mouseup 1"));
    EXPECT_EQ(next("global-dragndrop-state"), json({{"type", "INACTIVE"}}));
    EXPECT_TRUE(eventually([&] { return !shown(); }, test_support::default_timeout)) << d.log();
  }
}

}  // namespace
}  // namespace quenlo::e2e
