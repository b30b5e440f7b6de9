// Global shortcuts on X11 through XCB. Xlib is not used: its error handler is
// process-wide and GTK installs its own, while XCB hands each request's error
// back to the caller that checks it.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a member `explicit`, which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11_global_shortcuts.hpp"
#include "runtime/thread_name.hpp"

namespace quenlo::platform {

namespace {

constexpr std::uint8_t kBadAccess = 10;
constexpr xcb_keysym_t kNumLock = 0xff7f;
constexpr xcb_keysym_t kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec;

// Failures of the service as a whole start with this fixed word; the refusal of a single shortcut
// does not.
std::string unavailable(std::string reason) { return "global-shortcuts-unavailable " + std::move(reason); }

// XCB hands out replies, errors and events allocated with malloc, so they need free and not
// delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Grabs shortcuts on the root window and reports their presses and releases from an event thread.
// Callers change the state under mutex_; the event thread shares only by_key_ with them, under
// keys_mutex_. A registration is kept twice: in grabs_ by shortcut id, to release it later, and in
// by_key_ by keycode and modifiers, to match an event. The first registration opens the connection
// and starts the thread.
class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(ShortcutHandler handler) : handler_(std::move(handler)) {}
  ~X11GlobalShortcuts() override {
    stop();
    std::lock_guard lock(mutex_);
    disconnect();
  }

  Result<void> register_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    if (grabs_.contains(shortcut.id())) return fail("shortcut " + shortcut.text() + " is already registered");
    if (stopped_) return fail(unavailable("the shortcut service has stopped"));
    if (auto connected = connect(); !connected) return connected;
    const std::vector<xcb_keycode_t> keycodes = keycodes_of(shortcut);
    if (keycodes.empty()) return fail("no key of this keyboard gives " + shortcut.text());
    const std::uint16_t mods = mask_of(shortcut);
    std::vector<xcb_void_cookie_t> cookies;
    // All grabs are sent before any is checked, which saves a round trip for each. A shortcut
    // found on 2 keycodes needs 2 * 4 = 8 grabs.
    for (xcb_keycode_t keycode : keycodes)
      for (std::uint16_t lock_bits : lock_variants())
        cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, mods | lock_bits, keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    std::optional<std::uint8_t> refused;
    // Each cookie is checked even after a refusal, so that every error is collected here; the
    // first code is the one reported.
    for (const xcb_void_cookie_t& cookie : cookies) {
      Owned<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
      if (error && !refused) refused = error->error_code;
    }
    if (refused) {
      // Only this connection's own grabs are released; another client's stay.
      (void)ungrab(keycodes, mods);
      if (*refused == kBadAccess) return fail("shortcut " + shortcut.text() + " is taken by another program");
      return fail("X error " + std::to_string(*refused) + " grabbing shortcut " + shortcut.text());
    }
    // Recorded only once all grabs have succeeded: a shortcut is registered on all its keycodes or
    // not at all.
    grabs_[shortcut.id()] = Grab{shortcut, keycodes, mods};
    std::lock_guard keys(keys_mutex_);
    for (xcb_keycode_t keycode : keycodes) by_key_[{keycode, mods}] = shortcut;
    return {};
  }

  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    auto it = grabs_.find(shortcut.id());
    if (it == grabs_.end()) return fail("shortcut " + shortcut.text() + " is not registered");
    // On a broken connection the server has already dropped the grabs, so only the records are
    // removed.
    if (conn_ && !xcb_connection_has_error(conn_)) {
      // When the release fails the records stay, so the shortcut still counts as registered and
      // the call can be repeated.
      if (auto released = ungrab(it->second.keycodes, it->second.mods); !released)
        return fail(released.error().message() + " releasing shortcut " + shortcut.text());
    }
    {
      std::lock_guard keys(keys_mutex_);
      for (xcb_keycode_t keycode : it->second.keycodes) by_key_.erase({keycode, it->second.mods});
    }
    grabs_.erase(it);
    return {};
  }

  // Ends event delivery for good, but leaves the connection and the records to the destructor, so
  // unregister_shortcut still works afterwards. The thread is moved out under the lock and joined
  // outside it, so other callers are not held up while a handler finishes. A second call finds no
  // thread to join.
  void stop() override {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      stopping_.store(true);
      if (conn_ && thread_.joinable()) wake();
      thread = std::move(thread_);
    }
    // A handler may call stop on the event thread itself, which cannot join itself. It is detached
    // instead and leaves its loop on the wake event.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    else if (thread.joinable()) thread.detach();
  }

 private:
  struct Grab {
    Shortcut shortcut;
    std::vector<xcb_keycode_t> keycodes;
    std::uint16_t mods = 0;
  };

  // With the mutex held.
  Result<void> connect() {
    if (conn_ && !xcb_connection_has_error(conn_)) return {};
    if (conn_) disconnect();  // the server went away: start over
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Tested before DISPLAY, which is usually set under Wayland too, for Xwayland. Connecting
    // there would succeed, but grabs would miss keys typed into Wayland windows.
    if (wayland && *wayland)
      return fail(unavailable("under Wayland (WAYLAND_DISPLAY is set): the desktop portal offers no global shortcuts"));
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail(unavailable("without a display (DISPLAY is not set)"));
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
    // xcb_connect returns an object even when it fails, so failure shows only here, and that
    // object must still be released.
    if (const int error = xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return fail(unavailable("cannot connect to the X display " + std::string(display) + " (XCB error " +
                              std::to_string(error) + ")"));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
    // Steps to the screen that DISPLAY names: for ":0.1" the number is 1 and the iterator advances
    // once.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
      xcb_disconnect(conn);
      return fail(unavailable("the X display " + std::string(display) + " has no screen " +
                              std::to_string(screen_number)));
    }
    // Members are set only after the last check that can fail. The order below counts: the
    // modifier masks are read through symbols_, and both must be ready before the thread starts.
    conn_ = conn;
    root_ = screens.data->root;
    symbols_ = xcb_key_symbols_alloc(conn_);
    read_modifier_masks();
    detect_auto_repeat();
    // An unmapped window of our own: an event sent to it wakes the thread.
    wake_window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, 0, wake_window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(conn_);
    stopping_.store(false);
    // The thread gets its own copy of the pointer, because conn_ is guarded by mutex_, which the
    // loop does not take.
    thread_ = std::thread([this, conn = conn_] { read_events(conn); });
    return {};
  }

  // With the mutex held; the event thread ends first.
  void disconnect() {
    if (thread_.joinable()) {
      stopping_.store(true);
      // On a broken connection xcb_wait_for_event returns null, so the thread ends without being
      // woken.
      if (!xcb_connection_has_error(conn_)) wake();
      thread_.join();
    }
    if (symbols_) xcb_key_symbols_free(symbols_);
    symbols_ = nullptr;
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
    // The grabs ended with the connection, so records of them would be wrong for the next one.
    grabs_.clear();
    std::lock_guard keys(keys_mutex_);
    by_key_.clear();
  }

  // Interrupts xcb_wait_for_event, which has no time limit. stopping_ must be set before the call:
  // the loop tests it on each event and would otherwise skip this one as no key event.
  void wake() {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = wake_window_;
    event.type = XCB_ATOM_NONE;
    // With no event mask the event goes to the window's creator: us.
    xcb_send_event(conn_, 0, wake_window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(conn_);
  }

  // Which of Mod1..Mod5 carry Alt, Super and NumLock on this server.
  void read_modifier_masks() {
    Owned<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr));
    // Without an answer the masks keep the usual values they were initialised with.
    if (!reply) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int per = reply->keycodes_per_modifier;
    std::uint16_t alt = 0, super = 0, numlock = 0;
    // The mapping has eight rows of `per` keycodes: Shift, Lock, Control, then Mod1 to Mod5, so
    // the scan starts at row 3. With 4 keycodes a row, Mod4 is row 6, entries 24 to 27, and its
    // bit is 1 << 6 = 0x40.
    for (int modifier = 3; modifier < 8; ++modifier) {
      for (int i = 0; i < per; ++i) {
        const xcb_keycode_t code = codes[modifier * per + i];
        if (code == 0) continue;
        for (int column = 0; column < 2; ++column) {
          const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols_, code, column);
          const auto bit = static_cast<std::uint16_t>(1U << modifier);
          if (sym == kAltL || sym == kAltR) alt |= bit;
          if (sym == kSuperL || sym == kSuperR) super |= bit;
          if (sym == kNumLock) numlock |= bit;
        }
      }
    }
    // Each mask falls back on its own when no key in the mapping carries its keysym.
    alt_mask_ = alt ? alt : static_cast<std::uint16_t>(XCB_MOD_MASK_1);
    super_mask_ = super ? super : static_cast<std::uint16_t>(XCB_MOD_MASK_4);
    numlock_mask_ = numlock ? numlock : static_cast<std::uint16_t>(XCB_MOD_MASK_2);
  }

  // A held key sends presses without releases between them, which tells a
  // repeat from a new press.
  void detect_auto_repeat() {
    // XKB has to be enabled for this client before the flag can be set. By default a held key
    // sends a release before each repeated press, which read_events would take for new presses.
    Owned<xcb_xkb_use_extension_reply_t> used(
        xcb_xkb_use_extension_reply(conn_, xcb_xkb_use_extension(conn_, 1, 0), nullptr));
    if (!used || !used->supported) return;
    Owned<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        conn_,
        xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                 XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
        nullptr));
  }

  std::vector<xcb_keycode_t> keycodes_of(const Shortcut& shortcut) const {
    std::set<xcb_keycode_t> unique;
    const auto keys = shortcut_keys();
    // A shortcut's key is an index into shortcut_keys(), so one out of range simply has no
    // keycodes.
    if (shortcut.key >= keys.size()) return {};
    Owned<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(symbols_, keys[shortcut.key].keysym));
    // The list ends with XCB_NO_SYMBOL and is null when no key gives the keysym. The set drops
    // duplicates, so no keycode is grabbed twice.
    for (const xcb_keycode_t* code = codes.get(); code && *code != XCB_NO_SYMBOL; ++code) unique.insert(*code);
    return {unique.begin(), unique.end()};
  }

  std::uint16_t mask_of(const Shortcut& shortcut) const {
    std::uint16_t mask = 0;
    if (shortcut.modifiers & kShortcutCtrl) mask |= XCB_MOD_MASK_CONTROL;
    if (shortcut.modifiers & kShortcutShift) mask |= XCB_MOD_MASK_SHIFT;
    if (shortcut.modifiers & kShortcutAlt) mask |= alt_mask_;
    if (shortcut.modifiers & kShortcutSuper) mask |= super_mask_;
    return mask;
  }
  // Strips CapsLock, NumLock and mouse buttons from an event's state. With the default masks this
  // is 0x4d, so Ctrl with NumLock on, 0x14, becomes 0x04 and matches the entry for Ctrl.
  std::uint16_t relevant_mask() const {
    return static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt_mask_ | super_mask_);
  }

  // CapsLock and NumLock must not stop a shortcut: each is grabbed with and without them.
  std::array<std::uint16_t, 4> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, numlock_mask_, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numlock_mask_)};
  }

  // Must get the same keycodes and modifiers as the grab, which is why Grab stores them instead of
  // working them out again.
  Result<void> ungrab(const std::vector<xcb_keycode_t>& keycodes, std::uint16_t mods) {
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t keycode : keycodes)
      for (std::uint16_t lock_bits : lock_variants())
        cookies.push_back(xcb_ungrab_key_checked(conn_, keycode, root_, mods | lock_bits));
    std::optional<std::uint8_t> failed;
    for (const xcb_void_cookie_t& cookie : cookies) {
      Owned<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
      if (error && !failed) failed = error->error_code;
    }
    if (failed) return fail("X error " + std::to_string(*failed));
    return {};
  }

  std::optional<Shortcut> lookup(xcb_keycode_t keycode, std::uint16_t state) {
    std::lock_guard keys(keys_mutex_);
    auto it = by_key_.find({keycode, static_cast<std::uint16_t>(state & relevant_mask())});
    if (it == by_key_.end()) return std::nullopt;
    // Returns a copy, so keys_mutex_ is free again before the handler runs.
    return it->second;
  }

  void read_events(xcb_connection_t* conn) {
    runtime::set_thread_name("global-shortcuts");
    // The keys down now, with the shortcut each press matched: a release is
    // matched by its press, since the modifiers may be let go first.
    std::map<xcb_keycode_t, std::optional<Shortcut>> held;
    while (true) {
      Owned<xcb_generic_event_t> event(xcb_wait_for_event(conn));
      // A null event means the connection broke. The thread then just ends, and the next
      // registration connects anew.
      if (!event || stopping_.load()) return;
      // The top bit marks events sent by a client, so it is masked off to compare the plain type.
      const std::uint8_t type = event->response_type & 0x7f;
      if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
      std::optional<Shortcut> shortcut;
      ShortcutState state = ShortcutState::released;
      if (type == XCB_KEY_PRESS) {
        // A repeat of a held key: its first press acted already.
        if (held.contains(key->detail)) continue;
        shortcut = lookup(key->detail, key->state);
        // Presses that match nothing are stored too, so their repeats are not looked up again and
        // their release stays silent.
        held.emplace(key->detail, shortcut);
        state = ShortcutState::pressed;
      } else {
        auto it = held.find(key->detail);
        // The press came before this thread was listening, or went elsewhere, so there is nothing
        // to pair the release with.
        if (it == held.end()) continue;
        shortcut = it->second;
        held.erase(it);
      }
      // Runs on the event thread with no lock held; a slow handler delays the events behind it.
      if (shortcut) handler_(*shortcut, state);
    }
  }

  const ShortcutHandler handler_;
  // Held across X round trips; the event thread never takes it, so a join
  // under it cannot wait on the thread.
  std::mutex mutex_;
  // Permanent, and refuses later registrations. stopping_ concerns only the current thread, and
  // connect() clears it for the next one.
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t wake_window_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
  // Set before the event thread starts, constant while it runs.
  std::uint16_t alt_mask_ = XCB_MOD_MASK_1;
  std::uint16_t super_mask_ = XCB_MOD_MASK_4;
  std::uint16_t numlock_mask_ = XCB_MOD_MASK_2;
  std::map<std::uint32_t, Grab> grabs_;
  std::mutex keys_mutex_;  // by_key_, which the event thread reads
  std::map<std::pair<xcb_keycode_t, std::uint16_t>, Shortcut> by_key_;
  std::thread thread_;
};

}  // namespace

// The handler must be fit to run on the service's event thread, not on the caller's.
std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(ShortcutHandler handler) {
  return std::make_shared<X11GlobalShortcuts>(std::move(handler));
}

}  // namespace quenlo::platform
