#pragma once
// The programs a test starts find no session bus, as on a server: the test's
// own environment loses every variable that leads to one while it lives.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::e2e {

class NoSessionBus {
 public:
  NoSessionBus() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~NoSessionBus() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  NoSessionBus(const NoSessionBus&) = delete;
  NoSessionBus& operator=(const NoSessionBus&) = delete;

 private:
  // The bus's address, and the displays through which one may be launched.
  static constexpr const char* kNames[] = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace quenlo::e2e
