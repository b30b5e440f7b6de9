#include "lib/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/commands.hpp"
#include "corvane/config/config.hpp"
#include "features/analytics/checkpoints.hpp"
#include "features/analytics/signals.hpp"
#include "features/analytics/stack.hpp"
#include "features/analytics/tracker.hpp"
#include "lib/context.hpp"
#include "lib/setup.hpp"
#include "runtime/runtime.hpp"
#include "service/http/http.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::lib {
namespace {

constexpr int kFatalStatus = 101;
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

void print_error(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

[[noreturn]] void fatal(std::string_view message, std::string_view cause = {}) {
  std::string text(message);
  if (!cause.empty()) text.append(": ").append(cause);
  print_error(text);
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

// A closed standard stream would let the next file we open take its number;
// reopen it on /dev/null first. Writes to a closed pipe must fail, not kill.
void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
  std::signal(SIGPIPE, SIG_IGN);
}

// Plugins of the desktop shell, in registration order. The rest of the system
// refers to them by these names.
constexpr std::string_view kPlugins[] = {
    "single-instance", "nspanel", "software-update", "global-shortcut", "deep-link", "notification",
    "os",              "opener",  "window-state",    "drag",            "autostart",
};

struct ContextThreadArgs {
  std::optional<AppContext> context;
  bool failed = false;
};

void* context_thread_main(void* raw) {
  auto* args = static_cast<ContextThreadArgs*>(raw);
  try {
    args->context = build_context();
  } catch (...) {
    args->failed = true;
  }
  return nullptr;
}

// Builds the application context on a thread with a large stack and waits for it.
AppContext build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  ContextThreadArgs args;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &args);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "context-build");
  pthread_join(thread, nullptr);
  if (args.failed || !args.context) {
    print_error("the generated context panicked during creation");
    std::fflush(stderr);
    std::_Exit(kFatalStatus);
  }
  return std::move(*args.context);
}

// Quit requests come from signals, on other threads; the app they stop may
// not exist yet or be gone already, so they reach it through this route only.
struct ExitRoute {
  std::mutex mutex;
  shell::App* app = nullptr;
  bool requested = false;

  void request_exit() {
    std::lock_guard lock(mutex);
    requested = true;
    if (app) app->exit(0);
  }
  // A request that came before the app existed ends it as soon as it runs.
  void attach(shell::App* target) {
    std::lock_guard lock(mutex);
    app = target;
    if (app && requested) app->exit(0);
  }
};

// The start-up routine: every failure here ends the process.
int run_async(runtime::Runtime& rt) {
  features::analytics::create_startup_checkpoints();
  // Errors record their stack from here on, when the environment asks for it.
  features::analytics::stack::install_stack_capture();

  runtime::Runtime::set_current(&rt);

  if (auto http = service::http::global_init(); !http) fatal(http.error().render());

  auto loaded = corvane::config::load();
  if (!loaded) fatal("failed-reading-app-config", loaded.error().render());
  const auto config = std::make_shared<const corvane::config::models::QuenloConfig>(std::move(*loaded));

  // Signals are recorded from here on. SIGTERM is the system asking us to
  // quit: once recorded it ends the app like any other quit request.
  auto route = std::make_shared<ExitRoute>();
  auto terminated = std::make_shared<std::atomic<bool>>(false);
  features::analytics::signals::start_signal_listener(config->analytics, [route, terminated] {
    terminated->store(true);
    route->request_exit();
  });

  shell::headless::HeadlessApp app(rt);
  for (auto name : kPlugins) {
    if (auto registered = app.register_plugin(shell::Plugin{std::string(name), {}}); !registered)
      fatal("failed to register plugin", registered.error().render());
  }
  features::analytics::record_startup_checkpoint("entrypoint-after-plugins");

  app.set_setup([config](shell::App& a) { return setup(a, config); });
  app.set_invoke_handler(commands::make_invoke_handler(commands::build_command_table(), app));

  const AppContext context = build_context_on_own_thread();
  (void)context;

  route->attach(&app);
  boost::asio::signal_set signals(rt.io(), SIGINT);
  signals.async_wait([route](const boost::system::error_code& ec, int) {
    if (!ec) route->request_exit();
  });

  auto result = app.run();
  route->attach(nullptr);
  signals.cancel();
  // Command and background tasks refer to the app: they stop (running ones
  // finish, the rest are destroyed) while it still exists.
  rt.shutdown();
  // The quit that SIGTERM asked for went through: nothing to report next time.
  if (terminated->load()) features::analytics::signals::remove_signal_record(config->analytics, SIGTERM);
  if (!result) {
    print_error("error while running the application: " + result.error().render());
    return kFatalStatus;
  }
  return *result;
}

}  // namespace

int run(int argc, char** argv) {
  prepare_process();
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") headless = true;
  if (!headless) {
    print_error("quenlo: only the headless shell is available in this build; start it with --headless");
    return 2;
  }

  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    fatal("Failed building the Runtime", e.what());
  }
  const int status = run_async(*rt);
  rt.reset();
  runtime::Runtime::set_current(nullptr);
  return status;
}

}  // namespace quenlo::lib
