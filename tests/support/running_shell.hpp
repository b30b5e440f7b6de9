#pragma once
// A headless shell without its socket whose event loop runs on the test's
// thread while the test's body runs on a thread of its own, as the program's
// workers reach the main thread. Before run(), the test's thread is the main
// thread and may call window code directly.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_app.hpp"

namespace quenlo::test_support {

class RunningShell {
 public:
  RunningShell() {
    runtime::Runtime::set_current(&rt_);
    app_.emplace(rt_, shell::headless::HeadlessOptions{.ipc = false});
  }
  ~RunningShell() {
    app_.reset();
    rt_.shutdown();
    runtime::Runtime::set_current(nullptr);
  }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  shell::headless::HeadlessApp& app() { return *app_; }
  runtime::Runtime& rt() { return rt_; }

  // Runs the loop until `body` returns; once per shell.
  void run(const std::function<void()>& body) {
    std::thread driver;
    app_->set_setup([&](shell::App&) -> Result<void> {
      driver = std::thread([&] {
        body();
        app_->exit(0);
      });
      return {};
    });
    auto code = app_->run();
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(code);
  }

 private:
  runtime::Runtime rt_{2};
  std::optional<shell::headless::HeadlessApp> app_;
};

}  // namespace quenlo::test_support
