#pragma once
// An X server of the test's own (Xvfb on a display it picks itself, ready
// once it has told its number), optionally with openbox managing its windows
// (ready once openbox announces itself on the root window), a second client
// on it standing for another program, and xdotool typing on it.
#include <sys/types.h>

#include <string>
#include <string_view>

struct xcb_connection_t;

namespace quenlo::test {

enum class WindowManager { none, openbox };

class XServer {
 public:
  // Starts Xvfb and waits until it names its display; with openbox, also
  // until openbox manages the display's windows.
  explicit XServer(WindowManager manager = WindowManager::none);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ready() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& display() const { return display_; }

  // Runs xdotool with `args` on this display; whether it succeeded.
  bool xdotool(const std::string& args) const;
  // Runs `program` (a command line, e.g. "xprop -root") on this display; its output.
  std::string run(const std::string& program) const;

 private:
  void start_openbox();

  pid_t pid_ = -1;
  pid_t manager_ = -1;
  std::string manager_home_;
  std::string display_;
  std::string error_;
};

// Another program's connection to the display: it grabs key combinations on
// the root window as any program may.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool connected() const { return conn_ != nullptr; }
  // Grabs the combination written as `shortcut` (Alt on Mod1, Super on Mod4,
  // as Xvfb maps them), with `lock_mask` added; true when the server grants it.
  bool grab(std::string_view shortcut, unsigned lock_mask = 0);
  // Releases the grab made with the same arguments.
  void ungrab(std::string_view shortcut, unsigned lock_mask = 0);

 private:
  ::xcb_connection_t* conn_ = nullptr;
  unsigned root_ = 0;
};

inline constexpr unsigned kCapsLockMask = 1U << 1;  // Lock
inline constexpr unsigned kNumLockMask = 1U << 4;   // Mod2

}  // namespace quenlo::test
