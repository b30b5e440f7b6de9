#include "lib/run.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::lib {
namespace {

void print_error(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Signals arrive on a runtime thread; the app they stop may already be
// gone by then, so they reach it through this route only.
struct ExitRoute {
  std::mutex mutex;
  shell::App* app = nullptr;
};

int run_headless() {
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    print_error(std::string("Failed building the Runtime: ") + e.what());
    return 101;
  }
  runtime::Runtime::set_current(&*rt);

  int status = 0;
  {
    shell::headless::HeadlessApp app(*rt);
    auto route = std::make_shared<ExitRoute>();
    route->app = &app;
    boost::asio::signal_set signals(rt->io(), SIGINT, SIGTERM);
    signals.async_wait([route](const boost::system::error_code& ec, int) {
      if (ec) return;
      std::lock_guard lock(route->mutex);
      if (route->app) route->app->exit(0);
    });

    auto result = app.run();
    {
      std::lock_guard lock(route->mutex);
      route->app = nullptr;
    }
    signals.cancel();
    if (result) {
      status = *result;
    } else {
      print_error(result.error().render());
      status = 101;
    }
  }
  rt.reset();
  runtime::Runtime::set_current(nullptr);
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--headless") headless = true;
  if (!headless) {
    print_error("quenlo: only the headless shell is available in this build; start it with --headless");
    return 2;
  }
  return run_headless();
}

}  // namespace quenlo::lib
