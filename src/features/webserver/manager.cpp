#include "features/webserver/manager.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "features/webserver/openapi.hpp"
#include "runtime/panic.hpp"
#include "runtime/scope.hpp"
#include "shell/app.hpp"
#include "utils/loopback.hpp"

namespace quenlo::features::webserver::manager {

namespace http = service::http_server;

// The stop of one server, sent before or after its serve task made the server.
struct StopSender::Signal {
  std::mutex m;
  bool stopped = false;                // guarded by m
  std::shared_ptr<http::Server> server;  // guarded by m

  void stop() {
    std::shared_ptr<http::Server> s;
    {
      std::lock_guard lk(m);
      stopped = true;
      s = server;
    }
    if (s) s->stop();
  }
  // False when the stop came first: then the server must not serve.
  bool attach(std::shared_ptr<http::Server> s) {
    std::lock_guard lk(m);
    if (stopped) return false;
    server = std::move(s);
    return true;
  }
};

StopSender& StopSender::operator=(StopSender&& o) noexcept {
  if (this != &o) {
    send();
    signal_ = std::move(o.signal_);
  }
  return *this;
}

void StopSender::send() {
  if (auto s = std::exchange(signal_, nullptr)) s->stop();
}

namespace {

// Everything one serve task needs, built by start().
struct ServeInputs {
  utils::loopback::Socket socket;
  http::Router plain;     // behind permissive CORS
  http::Router own_cors;  // as they are
  http::Router api;       // only while the HTTP API is enabled
  bool http_api_enabled = false;
  std::string version;
  uint16_t port = 0;  // the socket's
};

// Composes the routes and serves them until the stop. The server's own port
// goes into its document: the manager's slot may already hold the next
// server's, or none while a restart waits for this one to end.
runtime::Task<void> serve_task(shell::App* app, std::shared_ptr<StopSender::Signal> stop,
                               std::shared_ptr<ServeInputs> in) {
  const uint16_t port = in->port;
  auto document = std::make_shared<const std::string>(openapi::document(port, in->version));
  http::Router router;
  for (const auto& route : in->plain.routes()) {
    http::Route r = route;
    r.cors = true;
    if (const auto* refuse = in->plain.body_refusal(route))
      router.add(std::move(r), *refuse);
    else
      router.add(std::move(r));
  }
  router.merge(std::move(in->own_cors));
  if (in->http_api_enabled) router.merge(std::move(in->api));
  router.merge(openapi::routes(std::move(document), port));
  auto server = http::Server::create(std::move(in->socket), std::move(router));
  if (!stop->attach(server)) co_return;
  Result<void> served = co_await server->serve();
  if (!served)
    app->report_error("fs-proxy-start-error", Error(served.error()).context("fsproxy-serve-failed"));
}

// Tells how the serve task ended, however it ends: finished, by an
// exception, or destroyed unfinished (the watch then closes without an end).
runtime::Task<void> watched_serve_task(runtime::WatchSender<TaskEnd> end, shell::App* app,
                                       std::shared_ptr<StopSender::Signal> stop, std::shared_ptr<ServeInputs> in) {
  std::exception_ptr thrown;
  try {
    co_await serve_task(app, std::move(stop), std::move(in));
  } catch (...) {
    thrown = std::current_exception();
  }
  TaskEnd outcome{.ended = true, .failure = std::nullopt};
  if (thrown) {
    if (runtime::is_cancellation(thrown)) {
      outcome.failure = "task was cancelled";
    } else {
      runtime::report_panic(thrown);
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        outcome.failure = std::string("task panicked: ") + e.what();
      } catch (...) {
        outcome.failure = "task panicked";
      }
    }
  }
  end.send(std::move(outcome));
}

Result<uint16_t> requested_port(const usersettings::EmbeddedWebserverPortParams& port) {
  if (std::holds_alternative<usersettings::embedded_webserver_port::RandomOnAppStart>(port)) return uint16_t{0};
  const auto manual = std::get<usersettings::embedded_webserver_port::Manual>(port).port;
  if (manual == 0) return fail("webserver-manual-port-invalid");
  return manual;
}

}  // namespace

Manager::Manager(shell::App& app, std::string version) : app_(app), version_(std::move(version)) {}

std::shared_ptr<Manager> Manager::managed(const shell::App& app) { return app.state().get<Manager>(); }

void Manager::add_router(RouterBuilder builder) { routers_.push_back(std::move(builder)); }

void Manager::add_router(OwnCorsRouterBuilder builder) { own_cors_routers_.push_back(std::move(builder.build)); }

void Manager::add_api_router(RouterBuilder builder) { api_routers_.push_back(std::move(builder)); }

Result<ServerRuntimeConfig> Manager::start(const usersettings::EmbeddedWebserverSettings& settings,
                                           IfRunning if_running) {
  const uint16_t wanted = TRY(requested_port(settings.port));
  auto in = std::make_shared<ServeInputs>();
  in->socket = TRY_CTX(utils::loopback::listen(wanted), "webserver-bind-loopback-error");
  const uint16_t port = TRY_CTX(utils::loopback::local_port(in->socket), "webserver-bind-local-addr-error");
  for (const auto& build : routers_) in->plain.merge(TRY(build(app_, settings)));
  for (const auto& build : own_cors_routers_) in->own_cors.merge(TRY(build(app_, settings)));
  for (const auto& build : api_routers_)
    in->api.merge(TRY_CTX(build(app_, settings), "webserver-router-mf-httpapi-create"));
  in->http_api_enabled = settings.httpApiEnabled;
  in->version = version_;
  in->port = port;

  auto signal = std::make_shared<StopSender::Signal>();
  auto [end_tx, end_rx] = runtime::watch<TaskEnd>(TaskEnd{});
  const ServerRuntimeConfig config{.port = port, .http_api_enabled = settings.httpApiEnabled,
                                   .mcp_enabled = settings.mcpEnabled};
  std::optional<RunningServer> replaced;
  {
    // Spawned and stored under one hold: a restart finds this task in the slot.
    std::lock_guard lk(m_);
    // Whoever started one meanwhile keeps it: the port it answered stays
    // valid, and the socket bound here closes unused.
    if (if_running == IfRunning::keep && slot_) return slot_->config;
    runtime::Task<void> task = watched_serve_task(std::move(end_tx), &app_, signal, std::move(in));
    if (!app_.spawn(std::move(task))) return fail("webserver-serve-task-refused");
    replaced = std::exchange(slot_, RunningServer{.stop = StopSender(signal), .task = end_rx, .config = config});
  }
  // Dropping the replaced record stops its server, outside the lock.
  replaced.reset();
  return config;
}

runtime::Task<Result<ServerRuntimeConfig>> Manager::restart(usersettings::EmbeddedWebserverSettings settings) {
  std::optional<RunningServer> old;
  {
    std::lock_guard lk(m_);
    old = std::exchange(slot_, std::nullopt);
  }
  if (old) {
    old->stop->send();
    while (true) {
      TaskEnd end = old->task.borrow_and_update();
      if (end.ended) {
        if (end.failure) co_return fail("webserver-restart-join-error " + *end.failure);
        break;
      }
      const bool more = co_await old->task.changed();
      if (!more) {
        // Destroyed without an end: the runtime dropped it.
        end = old->task.borrow();
        if (!end.ended) co_return fail("webserver-restart-join-error task was cancelled");
      }
    }
  }
  co_return start(settings);
}

Result<ServerRuntimeConfig> Manager::runtime_config() const {
  std::lock_guard lk(m_);
  if (!slot_) return fail("webserver-runtime-config-unavailable");
  return slot_->config;
}

}  // namespace quenlo::features::webserver::manager
