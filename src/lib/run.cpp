#include "lib/run.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "commands/commands.hpp"
#include "corvane/config/config.hpp"
#include "features/analytics/checkpoints.hpp"
#include "features/analytics/signals.hpp"
#include "features/analytics/stack.hpp"
#include "features/analytics/tracker.hpp"
#include "features/runevents/runevents.hpp"
#include "features/usersettings/launch_at_login.hpp"
#include "lib/desktop.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/generated_context.hpp"
#include "lib/setup.hpp"
#include "features/runevents/launch_arguments.hpp"
#include "features/fscontextmenu/nautilus_scripts.hpp"
#include "platform/glib_types.hpp"
#include "plugins/deep_link/deep_link.hpp"
#include "plugins/shortcuts/shortcuts.hpp"
#include "plugins/window_state/window_state.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "service/http/http.hpp"
#include "shell/context/context.hpp"
#include "shell/headless/handover.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/headless/ipc_dir.hpp"
#include "shell/run_events.hpp"

namespace quenlo::lib {
namespace {

constexpr int kFatalStatus = 101;
// How long a second launch waits for the running instance to take over.
constexpr std::chrono::milliseconds kHandoverLimit{5000};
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
  // Up to hundreds of blocking threads would each get a heap arena of its
  // own, every one keeping what it freed: a few shared arenas hold far less.
  mallopt(M_ARENA_MAX, 4);
  // Freeing a large block raises the allocator's thresholds (to keep up to
  // 32 MB, and to trim only above twice that): the free space at the top of
  // a thread's arena is then never handed back, not even by malloc_trim. At
  // rest that held the start's freed licences texts, megabytes. A threshold
  // that is set stays; these are the defaults.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

// Plugins of the desktop shell, in registration order. The rest of the system
// refers to them by these names.
constexpr std::string_view kPlugins[] = {
    "single-instance", "nspanel", "software-update", "global-shortcut", "deep-link", "notification",
    "os",              "opener",  "window-state",    "drag",            "autostart",
};

struct ContextThreadArgs {
  std::optional<shell::context::EmbeddedAssetTable> assets;
  std::shared_ptr<const shell::context::ApplicationContext> context;
};

void* context_thread_main(void* raw) {
  auto* args = static_cast<ContextThreadArgs*>(raw);
  try {
#ifdef QUENLO_TEST_BUILD
    // Test builds: the context's failure, which no constant of ours makes.
    if (const char* fail = std::getenv("QUENLO_TEST_CONTEXT_PANIC"); fail && *fail)
      throw std::runtime_error("test-context-panic");
#endif
    args->context = std::make_shared<const shell::context::ApplicationContext>(
        generated_context::build_application_context(std::move(*args->assets)));
  } catch (...) {
    args->context = nullptr;
  }
  return nullptr;
}

// Builds the application context on a thread with a large stack and waits
// for it; its failure ends the process before any window exists.
std::shared_ptr<const shell::context::ApplicationContext> build_context_on_own_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  ContextThreadArgs args{.assets = embedded_assets(), .context = nullptr};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &args);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_setname_np(thread, "context-build");
  pthread_join(thread, nullptr);
  if (!args.context) {
    print_error("the generated context panicked during creation");
    std::fflush(stderr);
    std::_Exit(kFatalStatus);
  }
  return std::move(args.context);
}

// Once the app is asked to end, this is how long the rest may take. Work
// still blocked then (a frozen D-Bus call, a read that hangs) is abandoned:
// the process ends without waiting for it.
constexpr auto kStopGrace = std::chrono::milliseconds(1500);

// `on_abandon` runs just before such an end, for what must still be said.
void arm_stop_deadline(int status, std::function<void()> on_abandon) {
  static std::atomic<bool> armed{false};
  if (armed.exchange(true)) return;
  try {
    std::thread([status, on_abandon = std::move(on_abandon)] {
      std::this_thread::sleep_for(kStopGrace);
      print_error("quit: work still blocked after " + std::to_string(kStopGrace.count()) + " ms was abandoned");
      if (on_abandon) on_abandon();
      std::_Exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the stop waits for its work, as it would have.
  }
}

// Quit requests come from signals, on other threads; the app they stop may
// not exist yet or be gone already, so they reach it through this route only.
struct ExitRoute {
  std::mutex mutex;
  shell::App* app = nullptr;
  bool requested = false;
  // Set before any signal can arrive.
  std::function<void()> on_abandon;

  // An exit request of the loop, which the app's gate may hold back.
  void request_exit() {
    std::lock_guard lock(mutex);
    requested = true;
    if (app) app->request_exit(0);
  }
  // A request that came before the app existed reaches it as soon as it can.
  void attach(shell::App* target) {
    std::lock_guard lock(mutex);
    app = target;
    if (app && requested) app->request_exit(0);
  }
};

int g_quit_fd = -1;

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(g_quit_fd, &byte, 1);
  errno = saved;
}

// SIGINT, SIGHUP (the terminal went away) and, when the signal listener could
// not take it, SIGTERM ask the app to quit. A thread of their own passes the
// request on, so that it gets through whatever else is busy or blocked.
Result<void> watch_quit_signals(std::shared_ptr<ExitRoute> route, bool with_term) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::msg(std::strerror(errno)).context("quit-signals-pipe"));
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a full pipe already holds a request
  try {
    std::thread([fd = fds[0], route = std::move(route)] {
      char bytes[16];
      while (true) {
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n > 0) {
          route->request_exit();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(Error::msg(e.what()).context("quit-signals-thread"));
  }
  g_quit_fd = fds[1];
  struct sigaction act {};
  act.sa_handler = on_quit_signal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
    if (signal == SIGTERM && !with_term) continue;
    if (::sigaction(signal, &act, nullptr) != 0)
      return fail(Error::msg(std::strerror(errno)).context("quit-signals-handler " + std::to_string(signal)));
  }
  return {};
}

#ifdef QUENLO_TEST_BUILD
// Test builds: QUENLO_TEST_FREEZE_BLOCKING_JOB starts a task waiting for a
// blocking job that never returns, as a frozen D-Bus call would...
runtime::Task<void> frozen_blocking_job() {
  auto job = [] {
    print_error("test-blocking-job-frozen");
    while (true) ::pause();
  };
  co_await runtime::spawn_blocking(std::move(job));
}

// ...and with "main", the main thread itself stops answering.
runtime::Task<void> frozen_main_thread() {
  co_await runtime::run_on_main_thread([] {
    print_error("test-main-thread-frozen");
    while (true) ::pause();
  });
}
#endif

// The desktop shell, or the one without a display.
std::unique_ptr<shell::App> make_app(runtime::Runtime& rt, bool headless) {
  // A person or a script learns where to connect.
  auto on_ready = [](const std::filesystem::path& socket) { print_error("ipc-socket-ready path=" + socket.string()); };
  if (headless) return std::make_unique<shell::headless::HeadlessApp>(rt, shell::headless::HeadlessOptions{.on_ready = on_ready});
  // Loaded by main before the display was opened.
  return desktop_entry().value()->make_app(rt, on_ready);
}

// The exit gate, and the deadline from the moment it lets an exit through:
// a quit held back for the user may wait, a quit decided may not.
shell::RunEventHandler gate(std::function<void()> on_abandon) {
  return [on_abandon = std::move(on_abandon)](shell::App& app, shell::RunEvent& event) {
    features::runevents::on_run_event(app, event);
    if (const auto* exit = std::get_if<shell::ExitRequested>(&event); exit && exit->proceeds())
      arm_stop_deadline(0, on_abandon);
  };
}

// The start-up routine: every failure here ends the process.
int run_async(runtime::Runtime& rt, SetupOptions options, bool headless, std::vector<std::string> args) {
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
  // The quit that SIGTERM asked for went through, even when its last work is
  // abandoned: nothing to report next time.
  const auto forget_term = [config, terminated] {
    if (terminated->load()) features::analytics::signals::remove_signal_record(config->analytics, SIGTERM);
  };
  route->on_abandon = forget_term;
  const bool term_recorded = features::analytics::signals::start_signal_listener(config->analytics, [route, terminated] {
    terminated->store(true);
    route->request_exit();
  });
  options.quit_signals = watch_quit_signals(route, !term_recorded);

  // What the launch names, as the system would deliver it.
  std::error_code no_cwd;
  const std::string cwd = std::filesystem::current_path(no_cwd).string();
  features::runevents::LaunchArguments launch =
      features::runevents::sort_launch_arguments(args, no_cwd ? "/" : cwd, config->deeplinks.scheme);

  options.fs_context_menu = std::move(launch.fs_context_menu);

  const std::unique_ptr<shell::App> shell = make_app(rt, headless);
  shell::App& app = *shell;
  for (auto name : kPlugins) {
    shell::Plugin plugin{std::string(name), {}};
    // Started at login with this one argument, which the program ignores.
    if (name == features::usersettings::launch_at_login::kPluginName)
      plugin = features::usersettings::launch_at_login::plugin({"--autostart"});
    // Every key event of a registered global shortcut goes to its handler.
    if (name == plugins::shortcuts::kPluginName) plugin = plugins::shortcuts::plugin();
    // The main window's geometry, kept across runs.
    if (name == plugins::window_state::kPluginName) plugin = plugins::window_state::plugin();
    // The launch's deep links wait for the end of the initialisation.
    if (name == plugins::deep_link::kPluginName) plugin = plugins::deep_link::plugin(std::move(launch.urls));
    if (auto registered = app.register_plugin(std::move(plugin)); !registered)
      fatal("failed to register plugin", registered.error().render());
  }
  features::analytics::record_startup_checkpoint("entrypoint-after-plugins");

  app.set_setup([config, options](shell::App& a) {
    Result<void> done = setup(a, config, options);
#ifdef QUENLO_TEST_BUILD
    // Frozen once the start's registrations stand, as later work would hang:
    // queued before the set-up, the main thread froze before it ever ran.
    if (const char* freeze = std::getenv("QUENLO_TEST_FREEZE_BLOCKING_JOB"); done && freeze && *freeze)
      a.spawn(std::string_view(freeze) == "main" ? frozen_main_thread() : frozen_blocking_job());
#endif
    return done;
  });
  app.set_invoke_handler(commands::make_invoke_handler(commands::build_command_table(), app));

  app.set_context(build_context_on_own_thread());
  app.set_run_event_handler(gate(forget_term));
  // The files the launch named, as the system would ask to open them.
  if (!launch.files.empty()) {
    shell::RunEvent opened = shell::OpenUrls{std::move(launch.files)};
    app.run_event(opened);
  }

  route->attach(&app);
  auto result = app.run();
  route->attach(nullptr);
  // Where the main window stood when the program quit.
  plugins::window_state::save(app);
  // No key event may reach the app while it winds down.
  plugins::shortcuts::stop(app);
  if (!result) print_error("error while running the application: " + result.error().render());
  int status = result ? *result : kFatalStatus;
  // The application's own quit code ends a quit that went through; the
  // process keeps only its low 8 bits, which would read as a failure.
  if (status == shell::kOwnQuitExitCode) status = 0;
  // Before the grace period, which may end the process while tasks wind down.
  forget_term();
  arm_stop_deadline(status, forget_term);
  // Command and background tasks refer to the app: they are cancelled and
  // waited for while it still exists, and the listeners hear the last events.
  app.wind_down();
  // What is left outside the app's scope stops here (running blocking jobs
  // finish, the rest is destroyed).
  rt.shutdown();
  return status;
}

// The Nautilus scripts into the user's data home; each path written is told
// on standard output.
int install_file_manager_actions() {
  auto directory = features::fscontextmenu::nautilus_scripts_directory();
  auto written = directory ? features::fscontextmenu::install_nautilus_scripts(*directory, "quenlo")
                           : Result<std::vector<std::filesystem::path>>(std::unexpected(directory.error()));
  if (!written) {
    print_error("install-file-manager-actions-error: " + written.error().render());
    return 1;
  }
  for (const auto& path : *written) {
    const std::string line = "installed " + path.string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  prepare_process();
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--version") continue;
    const auto context = build_context_on_own_thread();
    const std::string line = context->package_info.name + " " + shell::context::application_version(context.get()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  // Only on the user's request, and saying what it wrote.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--install-file-manager-actions") continue;
    return install_file_manager_actions();
  }
  // A running instance takes over what this launch names, and this one ends.
  if (const auto dir = shell::headless::ipc_directory_from_env(); shell::headless::instance_lock_held(dir)) {
    shell::headless::Handover handover;
    for (int i = 1; i < argc; ++i) handover.argv.emplace_back(argv[i]);
    std::error_code failed;
    handover.cwd = std::filesystem::current_path(failed).string();
    if (failed) handover.cwd = "/";
    Result<void> sent = shell::headless::send_handover(dir, handover, kHandoverLimit);
    if (sent) return 0;
    const auto socket = dir / shell::headless::socket_file_name;
    print_error("ipc-socket-in-use path=" + socket.string() + " (another instance is running): " +
                sent.error().message());
    return kFatalStatus;
  }
  bool headless = false;
  SetupOptions options;
  std::vector<std::string> args;
  bool options_end = false;
  constexpr std::string_view kPasswordStore = "--password-store";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (options_end || !arg.starts_with("-") || arg.starts_with(features::runevents::fs_context_menu_option)) {
      args.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      args.emplace_back(arg);
      continue;
    }
    if (arg == "--headless") headless = true;
    // A start at login is a start.
    if (arg == "--headless" || arg == "--autostart") continue;
    if (!arg.starts_with(kPasswordStore)) {
      print_error("quenlo: unknown option " + std::string(arg) +
                  ": quenlo takes --headless, --password-store=…, --version and the files to open");
      return 2;
    }
    // The last one counts, as with the other programs that take this flag.
    const auto named = arg.size() > kPasswordStore.size() && arg[kPasswordStore.size()] == '='
                           ? platform::password_store_named(arg.substr(kPasswordStore.size() + 1))
                           : std::nullopt;
    if (!named) {
      print_error("quenlo: " + std::string(arg) +
                  " names no password store: use --password-store=secret-service (the default) or "
                  "--password-store=basic");
      return 2;
    }
    options.password_store = *named;
  }
  // Before any thread of ours or of GLib's starts.
  platform::register_glib_types();
  if (!headless) {
    const auto desktop = desktop_entry();
    if (!desktop) {
      print_error("quenlo: " + desktop.error().message() +
                  ": the desktop is not installed beside the program; start it with --headless to run without windows");
      return 2;
    }
    if (auto opened = (*desktop)->open_display(); !opened) {
      print_error("quenlo: " + opened.error().message() +
                  ": no display answers at DISPLAY or WAYLAND_DISPLAY; start it with --headless to run without windows");
      return 2;
    }
  }

  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    fatal("Failed building the Runtime", e.what());
  }
  const int status = run_async(*rt, std::move(options), headless, std::move(args));
  rt.reset();
  runtime::Runtime::set_current(nullptr);
  return status;
}

}  // namespace quenlo::lib
