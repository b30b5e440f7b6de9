#include "shell/headless/ipc_service.hpp"

#include <mutex>

#include "shell/app.hpp"
#include "shell/headless/ipc_dir.hpp"

namespace quenlo::shell::headless {

// The way from I/O threads to the main loop. It closes before the loop goes,
// so that late calls find a closed gate instead of a dead loop.
struct IpcService::Gate {
  std::mutex mutex;
  Post post;
  App* app = nullptr;

  bool queue(std::function<void()> f) {
    std::lock_guard lock(mutex);
    return app != nullptr && post(std::move(f));
  }
  App* current() {
    std::lock_guard lock(mutex);
    return app;
  }
  void close() {
    std::lock_guard lock(mutex);
    app = nullptr;
  }
};

IpcService::IpcService(App& app, Post post, TestRequests tests, Serves serves)
    : gate_(std::make_shared<Gate>()), tests_(std::move(tests)), serves_(serves) {
  gate_->post = std::move(post);
  gate_->app = &app;
}

IpcService::~IpcService() { stop(); }

Result<std::filesystem::path> IpcService::start(boost::asio::io_context& io, const std::filesystem::path& dir) {
  // Calls reach the invoke handler on the main thread, as a webview delivers them.
  auto submit = [gate = gate_, tests = tests_, only = serves_ == Serves::handover_only](
                    Invoke call, std::function<bool()> wanted) {
    auto shared = std::make_shared<Invoke>(std::move(call));
    if (only) {
      // Answered off the I/O thread, as every call is.
      if (!gate->queue([shared] { shared->reply.err("ipc-request-not-served"); }))
        shared->reply.err("the application is shutting down");
      return;
    }
    const bool queued = gate->queue([gate, tests, shared, wanted = std::move(wanted)] {
      if (tests && tests(*shared)) return;
      // The gate closes on the main thread: open here, the app is still there.
      App* app = gate->current();
      if (app && wanted()) app->dispatch(std::move(*shared));
    });
    if (!queued) shared->reply.err("the application is shutting down");
  };
  auto server = TRY(IpcServer::start(io, dir.empty() ? ipc_directory_from_env() : dir, std::move(submit)));
  // A second launch is a run event of the app, on the main thread.
  server->on_handover([gate = gate_](Handover handover) -> Result<void> {
    auto shared = std::make_shared<Handover>(std::move(handover));
    const bool queued = gate->queue([gate, shared] {
      App* app = gate->current();
      if (!app) return;
      RunEvent event = SecondLaunch{std::move(shared->argv), std::move(shared->cwd)};
      app->run_event(event);
    });
    if (!queued) return fail("the application is shutting down");
    return {};
  });
  std::filesystem::path path = server->socket_path();
  std::lock_guard lock(mutex_);
  server_ = std::move(server);
  return path;
}

void IpcService::stop() {
  gate_->close();
  std::shared_ptr<IpcServer> server;
  {
    std::lock_guard lock(mutex_);
    server = std::move(server_);
  }
  if (server) server->stop();
}

std::filesystem::path IpcService::socket_path() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->socket_path() : std::filesystem::path();
}

void IpcService::broadcast(std::optional<std::string_view> target, std::string_view event, const JsonText& payload,
                           Delivery delivery) const {
  if (serves_ == Serves::handover_only) return;
  std::shared_ptr<IpcServer> server;
  {
    std::lock_guard lock(mutex_);
    server = server_;
  }
  if (server) server->broadcast(target, event, payload, delivery);
}

}  // namespace quenlo::shell::headless
