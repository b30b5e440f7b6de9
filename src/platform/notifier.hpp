#pragma once
// Desktop notifications: org.freedesktop.Notifications on the session bus.
// Each call has its own private connection and a time limit, so a server
// that never answers holds a blocking-pool thread for that long at most.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::platform {

struct Notification {
  std::string app_name;
  std::string summary;
  std::string body;
  // String hints, in the order given.
  std::vector<std::pair<std::string, std::string>> hints;
};

class Notifier {
 public:
  // How long the server may take to answer one call.
  static constexpr std::chrono::milliseconds kCallTimeout{5000};
  // Bounds on what a server hands back, and on what is sent.
  static constexpr std::size_t kMaxServerNameBytes = 256;
  static constexpr std::size_t kMaxTextBytes = 64 * 1024;

  explicit Notifier(std::chrono::milliseconds timeout = kCallTimeout) : timeout_(timeout) {}

  // The server's name from GetServerInformation; nothing when no session bus
  // is reachable or nobody owns the name. A timeout, a refusal or a reply of
  // another form is an error.
  Result<std::optional<std::string>> server_name_blocking() const;
  // Notify without replacing, actions or expiry given: the server's id.
  Result<std::uint32_t> notify_blocking(const Notification& notification) const;

  // The same on the blocking pool of the current runtime.
  runtime::Task<Result<std::optional<std::string>>> server_name() const;
  runtime::Task<Result<std::uint32_t>> notify(Notification notification) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace quenlo::platform
