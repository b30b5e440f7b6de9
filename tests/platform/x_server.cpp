/*
 * Runs an Xvfb of its own, learns its display number through a pipe and can put openbox on it; a
 * separate client connection grabs keys there. The constructor forks Xvfb and reads the number,
 * and start_openbox runs only once display_ is set. display_ doubles as the success flag: a failed
 * start leaves it empty or clears it, with the reason in error_. The destructor ends and reaps
 * both children. XClient turns a shortcut's text into modifiers and a keycode through
 * combination_of, then waits for the server's answer to each request.
 */
#include "platform/x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/global_shortcuts.hpp"
#include "support/command.hpp"

namespace quenlo::test {

namespace {

// Limits one wait, not the whole start: each poll gets the full 30 seconds again.
constexpr int kReadyTimeoutMs = 30000;

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_xvfb(int ready_fd, const char* screen) {
  // The kernel kills the child when the thread that forked it ends, so a crashed test leaves no
  // server running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Xvfb is told to write to descriptor 3. If the pipe already sits there, the close below would
  // shut the very end it needs.
  if (ready_fd != 3) {
    dup2(ready_fd, 3);
    close(ready_fd);
  }
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen, nullptr);
  // Reached only when exec fails. Exiting closes the pipe, which the parent reads as end of file.
  _exit(127);
}

}  // namespace

XServer::XServer(WindowManager manager) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The ready pipe must survive exec: move it off the close-on-exec copy.
    const int keep = fcntl(fds[1], F_DUPFD, 3);
    // A desktop holds the program's windows whole.
    exec_xvfb(keep, manager == WindowManager::openbox ? "1280x1024x24" : "640x480x24");
  }
  // While the parent held this write end, it would never see end of file from an Xvfb that died
  // early.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    error_ = "fork failed";
    return;
  }
  std::string number;
  while (true) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, kReadyTimeoutMs) <= 0) {
      error_ = "Xvfb named no display in time";
      break;
    }
    char c = 0;
    if (read(fds[0], &c, 1) != 1) {
      error_ = "Xvfb ended before naming its display (is the xvfb package installed?)";
      break;
    }
    // The number ends with a newline: the bytes 9, 9, newline give ":99".
    if (c == '\n') {
      display_ = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
  if (!display_.empty() && manager == WindowManager::openbox) start_openbox();
}

namespace {

// Whether the root window names a window manager (_NET_SUPPORTING_WM_CHECK).
bool managed(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t check) {
  // Asks for one 32-bit unit, so a property that is set gives 4 bytes and an absent one gives 0.
  auto* reply = xcb_get_property_reply(conn, xcb_get_property(conn, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool named = reply && xcb_get_property_value_length(reply) == 4;
  std::free(reply);
  return named;
}

}  // namespace

void XServer::start_openbox() {
  xcb_connection_t* conn = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    error_ = "no connection to " + display_;
    display_.clear();
    return;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  // Told of every change of the root's properties from here on.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &mask);
  const char name[] = "_NET_SUPPORTING_WM_CHECK";
  auto* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, sizeof name - 1, name), nullptr);
  const xcb_atom_t check = atom ? atom->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(atom);

  char home[] = "/tmp/quenlo-openbox-XXXXXX";
  if (mkdtemp(home)) manager_home_ = home;
  // Built before the fork, because making strings allocates memory and the child may not do that
  // safely before exec.
  const std::string display_var = "DISPLAY=" + display_, home_var = "HOME=" + manager_home_;
  manager_ = fork();
  if (manager_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    char* const env[] = {const_cast<char*>(display_var.c_str()), const_cast<char*>(home_var.c_str()),
                         const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execle("/usr/bin/openbox", "openbox", "--sm-disable", nullptr, env);
    _exit(127);
  }
  const int fd = xcb_get_file_descriptor(conn);
  // Asked once before any waiting: if openbox was quick, no further property change need come to
  // end a poll.
  bool ready = manager_ > 0 && managed(conn, root, check);
  while (manager_ > 0 && !ready) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadyTimeoutMs) <= 0) break;
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) std::free(event);
    if (xcb_connection_has_error(conn)) break;
    // The events only wake the loop; their content is dropped and the property is read anew.
    ready = managed(conn, root, check);
  }
  xcb_disconnect(conn);
  if (!ready) {
    error_ = "openbox did not manage " + display_ + " in time (is the openbox package installed?)";
    display_.clear();
  }
}

XServer::~XServer() {
  // Openbox goes first, while its server still runs. Ids that were never set must be skipped: kill
  // with -1 would signal every process the user may signal.
  for (pid_t pid : {manager_, pid_}) {
    if (pid <= 0) continue;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  if (!manager_home_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(manager_home_, ignored);
  }
}

bool XServer::xdotool(const std::string& args) const {
  return test_support::run_command("DISPLAY=" + display_ + " xdotool " + args + " 2>&1").ok();
}

std::string XServer::run(const std::string& program) const {
  return test_support::run_command("DISPLAY=" + display_ + " " + program + " 2>&1").output;
}

XClient::XClient(const std::string& display) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn)) {
    // xcb_connect returns an object even on failure, and it must still be released. conn_ stays
    // null, which grab and ungrab check for.
    xcb_disconnect(conn);
    return;
  }
  conn_ = conn;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
}

XClient::~XClient() {
  if (conn_) xcb_disconnect(conn_);
}

namespace {

// A keycode of 0 means no usable combination; X keycodes start at 8.
struct Combination {
  std::uint16_t mods = 0;
  xcb_keycode_t keycode = 0;
};

// The parsed key is an index into shortcut_keys(), whose keysym is mapped to the first keycode the
// server's keymap has for it. "ctrl+alt+k" gives mods 4 | 8 = 12. Text that does not parse, or a
// key the keymap lacks, leaves the keycode 0.
Combination combination_of(xcb_connection_t* conn, std::string_view text) {
  auto parsed = platform::parse_shortcut(text);
  if (!parsed) return {};
  Combination out;
  if (parsed->modifiers & platform::kShortcutCtrl) out.mods |= XCB_MOD_MASK_CONTROL;
  if (parsed->modifiers & platform::kShortcutShift) out.mods |= XCB_MOD_MASK_SHIFT;
  if (parsed->modifiers & platform::kShortcutAlt) out.mods |= XCB_MOD_MASK_1;
  if (parsed->modifiers & platform::kShortcutSuper) out.mods |= XCB_MOD_MASK_4;
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn);
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, platform::shortcut_keys()[parsed->key].keysym);
  if (codes) out.keycode = codes[0];
  std::free(codes);
  xcb_key_symbols_free(symbols);
  return out;
}

}  // namespace

// The server matches modifiers exactly, so a grab without lock_mask does not cover the same keys
// with Num Lock on: 12 and 12 | 16 = 28 are separate grabs. Another client's grab of the same
// combination makes the server answer with an error, and the result is false.
bool XClient::grab(std::string_view shortcut, unsigned lock_mask) {
  if (!conn_) return false;
  const Combination c = combination_of(conn_, shortcut);
  if (!c.keycode) return false;
  auto cookie = xcb_grab_key_checked(conn_, 1, root_, static_cast<std::uint16_t>(c.mods | lock_mask), c.keycode,
                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
  const bool granted = error == nullptr;
  std::free(error);
  return granted;
}

void XClient::ungrab(std::string_view shortcut, unsigned lock_mask) {
  if (!conn_) return;
  const Combination c = combination_of(conn_, shortcut);
  if (!c.keycode) return;
  std::free(xcb_request_check(
      conn_, xcb_ungrab_key_checked(conn_, c.keycode, root_, static_cast<std::uint16_t>(c.mods | lock_mask))));
}

}  // namespace quenlo::test
