#pragma once
// A notification server of the test's own on the session bus it finds
// (a private one: see keyring_session.hpp): it owns
// org.freedesktop.Notifications, records every Notify call and answers
// with increasing ids, or, when told to be silent, never answers at all.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::test {

struct NotifyCall {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  // The string hints; a hint of another type is recorded as its printed form.
  std::map<std::string, std::string> hints;
  std::int32_t expire_timeout = 0;
};

class FakeNotifications {
 public:
  // Owns the name before it returns; `error()` says why when it could not.
  explicit FakeNotifications(bool silent = false);
  // Drops the name and any unanswered calls.
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::vector<NotifyCall> calls() const;
  // How many calls of any method reached the server.
  std::size_t received() const;
  // Waits (within a hang guard) until `count` calls of any method arrived.
  bool wait_received(std::size_t count) const;

 private:
  struct Gio;
  void serve();

  const bool silent_;
  std::string error_;
  std::thread thread_;
  Gio* gio_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool started_ = false;
  std::size_t received_ = 0;
  std::vector<NotifyCall> calls_;
};

}  // namespace quenlo::test
