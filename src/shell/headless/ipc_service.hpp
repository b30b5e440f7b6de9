#pragma once
// What both shells share of the socket: the server, calls handed to the main
// thread and dispatched there (the test build's own requests first), events
// broadcast, and a gate that turns calls away once the main loop is gone.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "shell/headless/ipc_server.hpp"
#include "shell/ipc.hpp"

namespace quenlo::shell {
class App;
}

namespace quenlo::shell::headless {

class IpcService {
 public:
  // Queues work on the main loop; false when it cannot.
  using Post = std::function<bool(std::function<void()>)>;
  // Answers a request of the test build itself; false for any other call.
  using TestRequests = std::function<bool(Invoke&)>;

  // What the socket serves: every call, or only a second launch's hand-over
  // (every call is then refused and no event is sent).
  enum class Serves { everything, handover_only };

  // Calls reach `app` through `post`; nothing is served before start().
  IpcService(App& app, Post post, TestRequests tests = {}, Serves serves = Serves::everything);
  ~IpcService();
  IpcService(const IpcService&) = delete;
  IpcService& operator=(const IpcService&) = delete;

  // Serves the socket in `dir` (empty: ipc_directory_from_env()); its path.
  Result<std::filesystem::path> start(boost::asio::io_context& io, const std::filesystem::path& dir);
  // Closes the gate and stops serving. Idempotent.
  void stop();
  // Empty while not serving.
  std::filesystem::path socket_path() const;
  // From any thread; nothing while not serving.
  void broadcast(std::optional<std::string_view> target, std::string_view event, const JsonText& payload,
                 Delivery delivery = Delivery::every) const;

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
  TestRequests tests_;
  Serves serves_;
  mutable std::mutex mutex_;
  std::shared_ptr<IpcServer> server_;
};

}  // namespace quenlo::shell::headless
