#pragma once
// A logind of the test's own: a private dbus-daemon, exported as the system
// bus (DBUS_SYSTEM_BUS_ADDRESS), on which org.freedesktop.login1 answers
// Manager.Inhibit by recording its arguments and handing back one end of a
// pipe. The test keeps the other end: the inhibitor is released when that
// end reports a hang-up.
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::test {

class FakeLogind {
 public:
  // Starts the bus and owns the name; `error()` says why when it could not.
  FakeLogind();
  // Stops the service and the bus, and unsets the variable.
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // From now on, Inhibit fails with org.freedesktop.DBus.Error.AccessDenied "Permission denied".
  void refuse(bool refused);
  // The arguments of each Inhibit call so far, in order.
  std::vector<std::vector<std::string>> calls() const;
  // Whether the inhibitor of answered call `index` is released (its
  // descriptor closed everywhere), without waiting.
  bool released(std::size_t index) const;
  // Waits (within a hang guard) until it is.
  bool wait_released(std::size_t index) const;
  // How many answered inhibitors are still held.
  std::size_t held() const;

 private:
  struct Gio;
  void serve(const std::string& address);

  std::string error_;
  std::filesystem::path dir_;
  pid_t daemon_ = -1;
  std::thread thread_;
  Gio* gio_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool refused_ = false;
  std::vector<std::vector<std::string>> calls_;
  std::vector<int> kept_;  // the test's end of each answered call's pipe
};

}  // namespace quenlo::test
