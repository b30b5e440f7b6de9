// Global drags and button releases on X11 through XCB, as the shortcuts do
// (Xlib's process-wide error handler stays GTK's). A drag is seen when its
// source takes the XdndSelection (XFixes owner notices); its forms come from
// the source's XdndTypeList, or from the selection's TARGETS when the
// source sets no list; the drag's data is never asked for. Releases are
// XInput 2 raw events on the root, which arrive whoever holds a grab.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_monitor.hpp"
#include "runtime/thread_name.hpp"

namespace quenlo::platform {
namespace {

// At most this many forms are read of a drag's list.
constexpr std::uint32_t kMaxForms = 256;
// A source that does not answer TARGETS within this time offers no files.
constexpr std::chrono::milliseconds kTargetsLimit{1000};
constexpr std::uint8_t kLeftButton = 1;

std::string unavailable(std::string reason) { return "input-monitor-unavailable " + std::move(reason); }

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Creates the atom when the server does not know the name yet, so XCB_ATOM_NONE comes back only
// when the request fails. Each call costs one round trip.
xcb_atom_t intern(xcb_connection_t* conn, std::string_view name) {
  Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Watches drags and the left button from one event thread and reports them through the handlers.
// start() sets everything up on the caller's thread; once the event thread runs, the connection
// and pending_ belong to it. Other threads reach it only through stopping_, the wake pipe and the
// atomic counter.
class X11InputMonitor final : public InputMonitor {
 public:
  explicit X11InputMonitor(InputMonitorHandlers handlers) : handlers_(std::move(handlers)) {}
  ~X11InputMonitor() override {
    // The thread must be gone before the connection and the pipe it polls are released. This also
    // cleans up after a start() that failed halfway.
    stop();
    if (conn_) xcb_disconnect(conn_);
    for (int fd : wake_) if (fd >= 0) ::close(fd);
  }

  std::int64_t change_count() const override { return count_.load(); }

  void stop() override {
    std::thread thread;
    {
      // Taking thread_ under the lock lets only one of several callers join it.
      std::lock_guard lock(mutex_);
      // The thread polls this pipe beside the connection.
      if (!stopping_.exchange(true) && wake_[1] >= 0) ignore_error(wake_up(), "a full pipe wakes it all the same");
      thread = std::move(thread_);
    }
    // A handler may call stop on the event thread, which cannot join itself; it is detached and
    // ends at the loop's next test of stopping_.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
      thread.join();
    else if (thread.joinable())
      thread.detach();
  }

  // Call once, before the object is shared. A failure returns at once and leaves what was opened
  // so far to the destructor.
  Result<void> start() {
    // Non-blocking, so the write in stop() cannot hang on a full pipe.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(unavailable("no pipe to stop its thread with"));
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return fail(unavailable("under Wayland (WAYLAND_DISPLAY is set)"));
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail(unavailable("without a display (DISPLAY is not set)"));
    int screen_number = 0;
    // Stored before the error check, because XCB returns an object even for a failed connection
    // and the destructor has to release it.
    conn_ = xcb_connect(nullptr, &screen_number);
    if (const int error = xcb_connection_has_error(conn_))
      return fail(unavailable("cannot connect to the X display " + std::string(display) + " (XCB error " +
                              std::to_string(error) + ")"));
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return fail(unavailable("the X display has no screen " + std::to_string(screen_number)));
    root_ = screens.data->root;

    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (!fixes || !fixes->present) return fail(unavailable("the X server has no XFixes"));
    // Extension event codes are assigned by the server, so this base is needed to recognise the
    // owner notices. XInput 2 events are told by the major opcode instead.
    fixes_event_ = fixes->first_event;
    // XFixes and XInput 2 both expect a client to announce its version before it uses their other
    // requests.
    Owned<xcb_xfixes_query_version_reply_t> fixes_version(
        xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
    if (!fixes_version) return fail(unavailable("the X server refused XFixes"));
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(conn_, &xcb_input_id);
    if (!input || !input->present) return fail(unavailable("the X server has no XInput"));
    input_opcode_ = input->major_opcode;
    Owned<xcb_input_xi_query_version_reply_t> input_version(
        xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr));
    if (!input_version || input_version->major_version < 2)
      return fail(unavailable("the X server has no XInput 2"));

    xdnd_selection_ = intern(conn_, "XdndSelection");
    type_list_ = intern(conn_, "XdndTypeList");
    targets_ = intern(conn_, "TARGETS");
    // The property on our own window into which a drag source writes its TARGETS answer.
    answer_ = intern(conn_, "QUENLO_DRAG_FORMS");
    uri_list_ = intern(conn_, "text/uri-list");
    gnome_files_ = intern(conn_, "x-special/gnome-copied-files");

    // An unmapped window of our own: it hears the owner notices and
    // receives the TARGETS answers.
    window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, 0, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);
    // Asks for ownership changes only, which is how a drag's start shows.
    xcb_xfixes_select_selection_input(conn_, window_, xdnd_selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    // The request expects the mask bits directly behind the header. mask_len counts 32-bit words,
    // and one word holds both raw button bits.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{};
    // Master devices only, so one physical click is not reported by its slave device as well.
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    Owned<xcb_generic_error_t> refused(xcb_request_check(conn_, xcb_input_xi_select_events_checked(conn_, root_, 1, &mask.head)));
    if (refused) return fail(unavailable("the X server refused raw button events (X error " +
                                         std::to_string(refused->error_code) + ")"));
    xcb_flush(conn_);
    // Started last: the loop reads the atoms, opcodes and window set above without a lock.
    thread_ = std::thread([this] { read_events(); });
    return {};
  }

 private:
  Result<void> wake_up() {
    const char byte = 1;
    // Fails when the pipe is full, but then unread bytes already make its read end ready.
    if (::write(wake_[1], &byte, 1) != 1) return fail("input-monitor-wake-error");
    return {};
  }

  // A drag whose forms wait for the source's TARGETS answer.
  struct Pending {
    // Has has_files false from the start, so it can be sent unchanged when no answer comes.
    DragNotice notice;
    std::chrono::steady_clock::time_point deadline;
  };

  // The forms in an ATOM property, at most kMaxForms; none when it is not there.
  std::optional<bool> offers_files(xcb_window_t window, xcb_atom_t property) {
    // The length is counted in 4-byte units, so kMaxForms is a number of atoms, 1024 bytes at
    // most.
    Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, property, XCB_ATOM_ATOM, 0, kMaxForms), nullptr));
    // No value means there is no usable list, which differs from false, a list without files:
    // drag_began asks for TARGETS only in the first case.
    if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32) return std::nullopt;
    const auto* forms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The length comes in bytes: 12 bytes are 3 atoms.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
      if (forms[i] == uri_list_ || forms[i] == gnome_files_) return true;
    return false;
  }

  // Asks the server at the moment of the call, since an owner notice carries no modifier state.
  // Mod1 is taken as Alt.
  bool alt_held() {
    Owned<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    return pointer && (pointer->mask & XCB_MOD_MASK_1) != 0;
  }

  void drag_began(const xcb_xfixes_selection_notify_event_t& event) {
    // The selection was given up, not taken, so no drag begins and the counter stays.
    if (event.owner == XCB_WINDOW_NONE) return;
    // The counter rises for each drag, with files or without, before its forms are known.
    // change_count() can therefore be ahead of the last notice delivered.
    DragNotice notice{.change_count = ++count_, .has_files = false, .alt_held = alt_held()};
    if (std::optional<bool> files = offers_files(event.owner, type_list_)) {
      notice.has_files = *files;
      if (handlers_.drag) handlers_.drag(notice);
      return;
    }
    // No list on the source: ask the selection for its forms.
    if (pending_ && handlers_.drag) handlers_.drag(pending_->notice);
    // Only one drag can wait. An older one has just been reported without files, so it is not lost
    // when this one replaces it.
    pending_ = Pending{notice, std::chrono::steady_clock::now() + kTargetsLimit};
    // Clears an earlier answer, so that old forms are not read as this drag's.
    xcb_delete_property(conn_, window_, answer_);
    xcb_convert_selection(conn_, window_, xdnd_selection_, targets_, answer_, event.selection_timestamp);
    xcb_flush(conn_);
  }

  void targets_answered(const xcb_selection_notify_event_t& event) {
    // Ignores an answer that comes after the deadline, when pending_ is already empty, and answers
    // to other requests.
    if (!pending_ || event.requestor != window_ || event.selection != xdnd_selection_) return;
    DragNotice notice = pending_->notice;
    pending_.reset();
    // No property means the source refused; has_files then stays false, as it does for an
    // unreadable list.
    if (event.property != XCB_ATOM_NONE) notice.has_files = offers_files(window_, answer_).value_or(false);
    if (handlers_.drag) handlers_.drag(notice);
  }

  void raw_button(const xcb_ge_generic_event_t& event) {
    // Generic events are shared by extensions, and event_type has a meaning only within one, so
    // the opcode is compared first.
    if (event.extension != input_opcode_) return;
    if (event.event_type != XCB_INPUT_RAW_BUTTON_PRESS && event.event_type != XCB_INPUT_RAW_BUTTON_RELEASE) return;
    // Raw presses and releases share one layout, so this cast serves both.
    const auto& raw = reinterpret_cast<const xcb_input_raw_button_press_event_t&>(event);
    if (raw.detail != kLeftButton) return;
    if (event.event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
      if (handlers_.left_button_pressed) handlers_.left_button_pressed();
    } else if (handlers_.left_button_released) {
      handlers_.left_button_released();
    }
  }

  void read_events() {
    runtime::set_thread_name("input-monitor");
    const int fd = xcb_get_file_descriptor(conn_);
    while (!stopping_.load()) {
      // Takes queued events before sleeping. Waiting for a reply in alt_held() or offers_files()
      // may read events off the socket into XCB's queue, and poll would not show those.
      Owned<xcb_generic_event_t> event(xcb_poll_for_event(conn_));
      if (!event) {
        // The connection is lost: the thread ends, and no more notices follow.
        if (xcb_connection_has_error(conn_)) return;
        // Without a waiting drag, poll sleeps with no time limit until the server or stop() wakes
        // it.
        int wait = -1;
        if (pending_) {
          const auto left = pending_->deadline - std::chrono::steady_clock::now();
          // Clamped at 0, because poll takes a negative time as no limit. 250.7 ms left waits 250,
          // and less than 1 ms is cut to 0 and counts as expired.
          wait = static_cast<int>(std::max<std::int64_t>(
              0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
          if (wait == 0) {
            // The source never answered: a drag without files.
            const DragNotice notice = pending_->notice;
            pending_.reset();
            if (handlers_.drag) handlers_.drag(notice);
            continue;
          }
        }
        // The pipe's byte is never read: going round the loop is enough, as stopping_ was set
        // before the write.
        std::array<pollfd, 2> pollers{pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                                      pollfd{.fd = wake_[0], .events = POLLIN, .revents = 0}};
        ::poll(pollers.data(), pollers.size(), wait);
        continue;
      }
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == fixes_event_ + XCB_XFIXES_SELECTION_NOTIFY)
        drag_began(*reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event.get()));
      else if (type == XCB_SELECTION_NOTIFY)
        targets_answered(*reinterpret_cast<const xcb_selection_notify_event_t*>(event.get()));
      else if (type == XCB_GE_GENERIC)
        raw_button(*reinterpret_cast<const xcb_ge_generic_event_t*>(event.get()));
    }
  }

  const InputMonitorHandlers handlers_;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  // Atomic because change_count() may be called while the event thread counts.
  std::atomic<std::int64_t> count_{0};
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  std::uint8_t fixes_event_ = 0;
  std::uint8_t input_opcode_ = 0;
  xcb_atom_t xdnd_selection_ = XCB_ATOM_NONE;
  xcb_atom_t type_list_ = XCB_ATOM_NONE;
  xcb_atom_t targets_ = XCB_ATOM_NONE;
  xcb_atom_t answer_ = XCB_ATOM_NONE;
  xcb_atom_t uri_list_ = XCB_ATOM_NONE;
  xcb_atom_t gnome_files_ = XCB_ATOM_NONE;
  // The event thread's own.
  std::optional<Pending> pending_;
  // Read end, then write end; -1 marks an end that was never opened.
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<InputMonitor>> start_x11_input_monitor(InputMonitorHandlers handlers) {
  auto monitor = std::make_shared<X11InputMonitor>(std::move(handlers));
  // On failure this returns the error, and dropping monitor releases whatever start() had opened.
  TRY(monitor->start());
  return std::shared_ptr<InputMonitor>(std::move(monitor));
}

}  // namespace quenlo::platform
