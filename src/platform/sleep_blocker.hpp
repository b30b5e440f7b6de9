#pragma once
// Keeps the session from idling into sleep: logind's idle inhibitor, taken
// over D-Bus on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). logind
// hands back a descriptor; the inhibitor lasts while the descriptor is open.
#include <chrono>
#include <string_view>

#include "error/error.hpp"

namespace quenlo::platform {

class SleepBlocker {
 public:
  // How long logind may take to answer.
  static constexpr std::chrono::milliseconds kCallTimeout{5000};

  // Blocking: asks org.freedesktop.login1.Manager.Inhibit("idle", who, why,
  // "block"). No system bus, a refusal or an answer without a descriptor is
  // the D-Bus error's text.
  static Result<SleepBlocker> acquire(std::string_view who, std::string_view why);

  SleepBlocker(SleepBlocker&& other) noexcept;
  SleepBlocker& operator=(SleepBlocker&& other) noexcept;
  SleepBlocker(const SleepBlocker&) = delete;
  SleepBlocker& operator=(const SleepBlocker&) = delete;
  // Releases the inhibitor.
  ~SleepBlocker();

 private:
  explicit SleepBlocker(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quenlo::platform
