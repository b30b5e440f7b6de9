#pragma once
// What the application is asked as a whole, apart from any window: to come
// back to the front, to open files, to end. The start-up installs the one
// handler that answers them (see App::set_run_event_handler).
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenlo::shell {

// The application's own quit: always let through.
inline constexpr int kOwnQuitExitCode = 2147483646;
// A restart of the shell: never held back (on Linux the loop only ends).
inline constexpr int kRestartExitCode = 2147483647;

// A second launch without anything to open.
struct Reopen {};

// The system or the command line asks the application to open these
// (file URLs or paths), in order.
struct OpenUrls {
  std::vector<std::string> urls;
};

// A later launch of the program handed its arguments (without the
// program's name) and its working directory to this one.
struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

// An exit request of the event loop; the handler may hold it back.
struct ExitRequested {
  std::optional<int> code;
  bool held = false;

  void hold() { held = true; }
  // Whether the loop ends: not held, or a restart, which holding ignores.
  bool proceeds() const { return !held || code == kRestartExitCode; }
};

using RunEvent = std::variant<Reopen, OpenUrls, SecondLaunch, ExitRequested>;

}  // namespace quenlo::shell
