#pragma once
// The real binary on a desktop of the test's own (an X server with openbox)
// over the main-road fixtures, for the tests of the web UI: its pages are
// driven through the test build's __test_eval.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/desktop_env.hpp"
#include "e2e/main_road.hpp"
#include "platform/x_server.hpp"
#include "support/files.hpp"
#include "support/test_build.hpp"

namespace quenlo::e2e {

// The main page's script that answers what each row on screen shows.
inline constexpr const char* kFileRows = R"(
  return [...document.querySelectorAll('.file-row')].map((r) => ({
    status: r.dataset.status,
    name: r.querySelector('.file-name')?.textContent ?? '',
    input: r.querySelector('.file-size-in')?.textContent ?? '',
    output: r.querySelector('.file-size-out')?.textContent ?? '',
    saving: r.querySelector('.file-saving')?.textContent ?? '',
  }));)";

struct WebDesktop {
  test::XServer x{test::WindowManager::openbox};
  MainRoad road;
  // The extensions the content host publishes.
  std::filesystem::path fixtures = QUENLO_MAINROAD_FIXTURES;

  // `theme` is a GTK theme ("Adwaita:dark"); the page's colour scheme follows it.
  void start(const std::string& theme = {}, Env extra = {}) {
    ASSERT_TRUE(x.ready()) << x.error();
    road.home.args.clear();
    Env env = desktop_env(x);
    if (!theme.empty()) env["GTK_THEME"] = theme;
    for (auto& [name, value] : extra) env[name] = std::move(value);
    road.start(std::nullopt, fixtures, true, env);
    ASSERT_TRUE(road.client);
  }

  test_support::Answer call(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object(),
                            std::chrono::milliseconds timeout = test_support::default_timeout) {
    return road.program.call(cmd, args, timeout);
  }

  // Runs `script` (an async function's body) in the window's page; its result.
  test_support::Answer eval(const std::string& script, const std::string& window = "main") {
    return road.program.call("__test_eval", {{"label", window}, {"script", script}});
  }

  // Waits until the window's page at `path` has rendered.
  bool page_ready(const std::string& window = "main", const std::string& path = "/") {
    return test_support::eventually(
        [&] {
          const auto seen = eval("return [location.pathname, globalThis.__quenlo?.ready === true]", window);
          return seen.ok && seen.value == nlohmann::json::array({path, true});
        },
        test_support::default_timeout, std::chrono::milliseconds(100));
  }

  // What the page collected: refused loads and uncaught errors.
  nlohmann::json diagnostics(const std::string& window = "main") {
    return eval("return { violations: __quenlo.violations, errors: __quenlo.errors }", window).value;
  }

  std::string log() { return road.program.stderr_text(); }
};

}  // namespace quenlo::e2e
