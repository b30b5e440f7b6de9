#pragma once
// The one local HTTP server of the run: started by the initialisation task,
// restarted when its settings change, asked for its port by whoever builds
// addresses on it. Features above this one hand their routes over as
// builders from the setup hook; the manager includes none of them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "features/usersettings/types.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "service/http_server/server.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::webserver::manager {

// What a started server really runs with.
struct ServerRuntimeConfig {
  uint16_t port = 0;  // the port bound, never 0
  bool http_api_enabled = false;
  bool mcp_enabled = false;
  bool operator==(const ServerRuntimeConfig&) const = default;
};

// Builds a feature's routes for one start. A failure ends the start with the
// builder's own error.
using RouterBuilder =
    std::function<Result<service::http_server::Router>(shell::App&, const usersettings::EmbeddedWebserverSettings&)>;

// Builds routes that answer CORS themselves, preflights included: the MCP
// endpoint, whose preflight passes its Origin check first.
struct OwnCorsRouterBuilder {
  RouterBuilder build;
};

// How a serve task ended: nothing yet, or ended (with the description of the
// exception that ended it, if one did).
struct TaskEnd {
  bool ended = false;
  std::optional<std::string> failure;
};

// The stop of one server: sent once, or when dropped.
class StopSender {
 public:
  struct Signal;
  explicit StopSender(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept;
  ~StopSender() { send(); }
  void send();

 private:
  std::shared_ptr<Signal> signal_;
};

struct RunningServer {
  std::optional<StopSender> stop;  // taken when the stop is sent
  runtime::WatchReceiver<TaskEnd> task;
  ServerRuntimeConfig config;
};

class Manager {
 public:
  // version: the application's, for the API document ("0.0.0" when empty).
  Manager(shell::App& app, std::string version);

  // The registered manager; a missing one stops the process.
  static std::shared_ptr<Manager> managed(const shell::App& app);

  // Routes of features that are always served, each behind permissive CORS
  // (the file proxy), or as they are (the MCP endpoint); from the setup
  // hook, before any start.
  void add_router(RouterBuilder builder);
  void add_router(OwnCorsRouterBuilder builder);
  // Routes of the automation API: served, without CORS, only while the HTTP
  // API is enabled (they bring their own checks).
  void add_api_router(RouterBuilder builder);

  // What start() does when a server runs already.
  enum class IfRunning { replace, keep };
  // Binds 127.0.0.1, builds the routes, spawns the serve task and keeps its
  // record, replacing any record there, or, with `keep`, leaving a running
  // server as it is and answering its configuration. Does not wait for the
  // first connection.
  Result<ServerRuntimeConfig> start(const usersettings::EmbeddedWebserverSettings& settings,
                                    IfRunning if_running = IfRunning::replace);
  // Stops the running server, waits for its task, then starts anew.
  runtime::Task<Result<ServerRuntimeConfig>> restart(usersettings::EmbeddedWebserverSettings settings);
  // The running server's configuration: "webserver-runtime-config-unavailable"
  // while none runs.
  Result<ServerRuntimeConfig> runtime_config() const;

 private:
  shell::App& app_;
  const std::string version_;
  std::vector<RouterBuilder> routers_;
  std::vector<RouterBuilder> own_cors_routers_;
  std::vector<RouterBuilder> api_routers_;
  // Held only to take, to spawn-and-store and to read; never across a wait.
  mutable std::mutex m_;
  std::optional<RunningServer> slot_;
};

}  // namespace quenlo::features::webserver::manager
