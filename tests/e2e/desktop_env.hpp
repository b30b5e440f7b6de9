#pragma once
// The environment the program gets on a test's own X server.
#include <sstream>
#include <string>
#include <vector>

#include "e2e/private_home.hpp"
#include "platform/x_server.hpp"

namespace quenlo::e2e {

inline Env desktop_env(const test::XServer& x) {
  return {{"DISPLAY", x.display()},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

// The program's visible toplevels of one kind: a window by its role (its
// label, e.g. "main"), or "dialog" by its type.
inline std::vector<std::string> program_windows(const test::XServer& x, const std::string& kind) {
  std::vector<std::string> found;
  std::istringstream ids(x.run("xdotool search --onlyvisible --classname quenlo"));
  for (std::string id; std::getline(ids, id);) {
    // Its warnings come on the same stream: only ids are windows.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const bool match = kind == "dialog"
                           ? x.run("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
                                 std::string::npos
                           : x.run("xprop -id " + id + " WM_WINDOW_ROLE") == "WM_WINDOW_ROLE(STRING) = \"" + kind + "\"\n";
    if (match) found.push_back(id);
  }
  return found;
}

// The program's one open dialog, once it is there; empty when none came or
// more than one is open.
inline std::string program_dialog(const test::XServer& x) {
  std::string found;
  eventually([&] {
    const auto open = program_windows(x, "dialog");
    found = open.size() == 1 ? open.front() : std::string();
    return !found.empty();
  }, test_support::default_timeout);
  return found;
}

}  // namespace quenlo::e2e
