#pragma once
// A StatusNotifierWatcher of the test's own on the session bus it finds (a
// private one: see keyring_session.hpp): it owns
// org.kde.StatusNotifierWatcher, records every RegisterStatusNotifierItem
// with its sender, and counts the items' NewToolTip and LayoutUpdated
// signals. `call` talks to an item as a tray host would.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::test {

struct Registration {
  std::string service;  // what the item passed
  std::string sender;   // its unique name
};

class FakeWatcher {
 public:
  // Owns the name before it returns; `error()` says why when it could not.
  FakeWatcher();
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::vector<Registration> registrations() const;
  std::size_t tooltip_signals() const;
  std::size_t layout_signals() const;

  // Calls `method` on `destination` with the parameters in GVariant's text
  // form ("(0, -1, @as [])"); the printed reply, or none with `failure` set.
  std::optional<std::string> call(const std::string& destination, const std::string& path,
                                  const std::string& interface, const std::string& method,
                                  const std::string& parameters, std::string* failure = nullptr) const;
  // A property's printed value.
  std::optional<std::string> property(const std::string& destination, const std::string& path,
                                      const std::string& interface, const std::string& name) const;

 private:
  struct Gio;
  void serve();

  std::string error_;
  std::thread thread_;
  Gio* gio_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool started_ = false;
  std::vector<Registration> registrations_;
  std::size_t tooltips_ = 0;
  std::size_t layouts_ = 0;
};

}  // namespace quenlo::test
