#pragma once
// The environment the program gets on a test's own X server.
#include "e2e/private_home.hpp"
#include "platform/x_server.hpp"

namespace quenlo::e2e {

inline Env desktop_env(const test::XServer& x) {
  return {{"DISPLAY", x.display()},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

}  // namespace quenlo::e2e
