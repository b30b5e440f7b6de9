// The desktop's input monitor on an X server of the test's own: a program
// taking the drag selection is a drag (with files when its list says so,
// without its data being asked for), the left button's presses and releases
// anywhere are heard, and without X11 it does not start.
#include "platform/input_monitor.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/x_server.hpp"
#include "support/eventually.hpp"
#include "support/ipc_client.hpp"

namespace quenlo::platform {
namespace {

xcb_atom_t atom(xcb_connection_t* conn, std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return found;
}

// Another program that starts drags: it takes the drag selection from a
// window of its own, with the forms it lists on that window (or no list).
// It never answers a request for the selection's forms.
class DragSourceClient {
 public:
  explicit DragSourceClient(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
  }
  ~DragSourceClient() { xcb_disconnect(conn_); }

  void begin(const std::vector<std::string>& listed) {
    const xcb_window_t window = xcb_generate_id(conn_);
    xcb_create_window(conn_, 0, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);
    if (!listed.empty()) {
      std::vector<xcb_atom_t> forms;
      for (const auto& name : listed) forms.push_back(atom(conn_, name));
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom(conn_, "XdndTypeList"), XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(forms.size()), forms.data());
    }
    xcb_set_selection_owner(conn_, window, atom(conn_, "XdndSelection"), XCB_CURRENT_TIME);
    xcb_flush(conn_);
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
};

class InputMonitorX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.error();
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    InputMonitorHandlers handlers{
        .drag =
            [this](const DragNotice& n) {
              hear("drag " + std::to_string(n.change_count) + (n.has_files ? " files" : " empty") +
                   (n.alt_held ? " alt" : ""));
            },
        .left_button_pressed = [this] { hear("pressed"); },
        .left_button_released = [this] { hear("released"); },
    };
    auto started = start_x11_input_monitor(std::move(handlers));
    ASSERT_TRUE(started) << started.error().render();
    monitor_ = std::move(*started);
  }
  void TearDown() override {
    if (monitor_) monitor_->stop();
  }
  void hear(std::string what) {
    std::lock_guard lock(mutex_);
    heard_.push_back(std::move(what));
  }
  std::vector<std::string> heard_after(std::size_t count) {
    test_support::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return heard_.size() >= count;
        },
        test_support::default_timeout);
    std::lock_guard lock(mutex_);
    return heard_;
  }

  test::XServer server_;
  std::shared_ptr<InputMonitor> monitor_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(InputMonitorX11, DragsAreCountedByTheirListAndEveryLeftClickIsHeard) {
  DragSourceClient source(server_.display());
  source.begin({"text/plain", "text/uri-list"});
  EXPECT_EQ(heard_after(1), (std::vector<std::string>{"drag 1 files"}));
  source.begin({"UTF8_STRING", "text/plain"});
  EXPECT_EQ(heard_after(2).back(), "drag 2 empty");
  source.begin({"x-special/gnome-copied-files"});
  EXPECT_EQ(heard_after(3).back(), "drag 3 files");
  // No list and no answer to the request for its forms: empty, once the
  // source has had its time.
  source.begin({});
  EXPECT_EQ(heard_after(4).back(), "drag 4 empty");
  EXPECT_EQ(monitor_->change_count(), 4);

  ASSERT_TRUE(server_.xdotool("click 1"));
  ASSERT_TRUE(server_.xdotool("click 3"));
  ASSERT_TRUE(server_.xdotool("click 1"));
  EXPECT_EQ(heard_after(8), (std::vector<std::string>{"drag 1 files", "drag 2 empty", "drag 3 files", "drag 4 empty",
                                                       "pressed", "released", "pressed", "released"}));
}

TEST(InputMonitorUnavailable, WaylandOrNoDisplayDoesNotStart) {
  const struct {
    const char* display;
    const char* wayland;
    const char* reason;
  } cases[] = {
      {nullptr, nullptr, "input-monitor-unavailable without a display (DISPLAY is not set)"},
      {"", nullptr, "input-monitor-unavailable without a display (DISPLAY is not set)"},
      {":0", "wayland-0", "input-monitor-unavailable under Wayland (WAYLAND_DISPLAY is set)"},
      {":32767", nullptr, "input-monitor-unavailable cannot connect to the X display :32767"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.display) ::setenv("DISPLAY", c.display, 1);
    else ::unsetenv("DISPLAY");
    if (c.wayland) ::setenv("WAYLAND_DISPLAY", c.wayland, 1);
    else ::unsetenv("WAYLAND_DISPLAY");
    auto started = start_x11_input_monitor({});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().render().starts_with(c.reason)) << started.error().render();
  }
}

}  // namespace
}  // namespace quenlo::platform
