/*
 * Plays the system tray on an X display: it takes the tray selection, announces itself, and embeds
 * the icons that ask for it. The constructor does the whole set-up on the caller's thread and
 * starts serve only when the selection is held. From then on serve handles the connection's events
 * on its own thread until stop_ is set. The docked icons are the state both threads share, guarded
 * by mutex_; window_ and opcode_ are set before the thread starts and not changed after.
 */
#include "platform/xembed_tray.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace quenlo::test {

namespace {

// Creates the atom if the server does not have it yet; a failed request gives XCB_ATOM_NONE. Each
// call waits for a reply.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

constexpr std::uint32_t kRequestDock = 0;
constexpr std::uint32_t kEmbeddedNotify = 0;

}  // namespace

XembedTray::XembedTray(const std::string& display, int x, int y, int width, int height) {
  conn_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn_)) {
    error_ = "no connection to " + display;
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  window_ = xcb_generate_id(conn_);
  // The values must follow the bit order of the mask: back pixel, override-redirect, event mask.
  // Override-redirect keeps a window manager from moving the tray from its chosen place.
  const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_, window_);
  const xcb_atom_t selection = atom(conn_, "_NET_SYSTEM_TRAY_S0");
  opcode_ = atom(conn_, "_NET_SYSTEM_TRAY_OPCODE");
  const std::uint32_t horizontal = 0;
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom(conn_, "_NET_SYSTEM_TRAY_ORIENTATION"),
                      XCB_ATOM_CARDINAL, 32, 1, &horizontal);
  xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
  // Setting the owner brings no reply, so the server is asked who holds the selection now.
  auto* owner = xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr);
  const bool ours = owner && owner->owner == window_;
  std::free(owner);
  if (!ours) {
    error_ = "the tray selection is another's";
    return;
  }
  xcb_client_message_event_t manager{};
  manager.response_type = XCB_CLIENT_MESSAGE;
  manager.format = 32;
  manager.window = screen->root;
  manager.type = atom(conn_, "MANAGER");
  manager.data.data32[0] = XCB_CURRENT_TIME;
  manager.data.data32[1] = selection;
  manager.data.data32[2] = window_;
  xcb_send_event(conn_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
  xcb_flush(conn_);
  ready_ = true;
  thread_ = std::thread([this] { serve(); });
}

// The thread must be gone before the connection it uses is closed. It may never have started,
// hence the joinable check.
XembedTray::~XembedTray() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (conn_) xcb_disconnect(conn_);
}

std::vector<std::uint32_t> XembedTray::docked() const {
  std::lock_guard lock(mutex_);
  return docked_;
}

void XembedTray::serve() {
  const xcb_atom_t xembed = atom(conn_, "_XEMBED");
  pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
  while (!stop_) {
    // Waking every 50 ms is what lets the loop notice stop_ on a quiet connection.
    if (::poll(&fd, 1, 50) <= 0) continue;
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
      // Events sent by another client carry the top bit: 161 & 0x7f = 33, a client message.
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (m->type == opcode_ && m->data.data32[1] == kRequestDock) {
          const xcb_window_t icon = m->data.data32[2];
          // Icons stand side by side, 24 pixels each, so the third goes to x = 48. docked() takes
          // and frees the mutex itself, so it must not be called under the lock taken below.
          const std::int16_t at = static_cast<std::int16_t>(docked().size() * 24);
          xcb_reparent_window(conn_, icon, window_, at, 0);
          const std::uint32_t size[] = {24, 24};
          xcb_configure_window(conn_, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
          xcb_map_window(conn_, icon);
          xcb_client_message_event_t notify{};
          notify.response_type = XCB_CLIENT_MESSAGE;
          notify.format = 32;
          notify.window = icon;
          notify.type = xembed;
          notify.data.data32[0] = XCB_CURRENT_TIME;
          notify.data.data32[1] = kEmbeddedNotify;
          notify.data.data32[3] = window_;
          notify.data.data32[4] = 0;
          xcb_send_event(conn_, 0, icon, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
          xcb_flush(conn_);
          // Recorded after the flush: an icon seen in docked() has already had its requests sent.
          std::lock_guard lock(mutex_);
          docked_.push_back(icon);
        }
      }
      std::free(event);
    }
  }
}

}  // namespace quenlo::test
