/*
 * Lets a test load an extension into an engine and run script code in it with plain blocking
 * calls. JsTest owns the runtime; load builds a request from the code, tools and limits and waits
 * for the instance, and eval sends code through the engine's run to evaluate_code and waits for
 * its text. Bridge failures during a load do not fail the test but are collected for it to
 * inspect.
 */
#pragma once
// Helpers for the engine tests: a runtime, fixture modules from
// tests/fixtures/js, loading an instance and running code in it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/js/context.hpp"
#include "corvane/js/instance.hpp"
#include "corvane/js/runtime.hpp"
#include "runtime/test_support.hpp"

namespace quenlo::corvane::js::test {

// A file that cannot be opened marks the test as failed, but the call still returns, with an empty
// text.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUENLO_JS_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The configuration's default limits.
inline runtime::RuntimeConfig default_limits() { return {33554432, 262144, 1048576}; }

inline PlatformToolsConfig test_tools() {
  return {"quenloPlatform", "console", "sleep", fixture("platform_tools.js")};
}

inline Task<Result<std::string>> eval_op(Scope* scope, std::string code) {
  std::string name = "good";
  co_return co_await context::evaluate_code(*scope, std::move(code), std::move(name));
}

class JsTest : public ::testing::Test {
 protected:
  template <class T>
  T block(Task<T> task) {
    return ::quenlo::runtime::test::block_on(rt_.rt(), std::move(task));
  }

  Result<std::shared_ptr<Engine>> load(const std::string& name, const std::string& code,
                                       std::shared_ptr<console::ConsoleSink> sink = nullptr,
                                       PlatformToolsConfig tools = test_tools(),
                                       runtime::RuntimeConfig limits = default_limits()) {
    LoadRequest req{std::move(tools), limits, std::move(sink), name, code, nullptr};
    // The callback holds the fixture's pointer, which is valid because load blocks until the
    // instance is ready or has failed.
    BridgeFailure report = [this](std::string_view id, const Error& e) {
      bridge_failures_.emplace_back(std::string(id), e.render());
    };
    return block(load_instance(std::move(req), std::move(report)));
  }

  // Returns null after recording the failure, so callers must assert on the engine before using
  // it.
  std::shared_ptr<Engine> load_good(std::shared_ptr<console::ConsoleSink> sink = nullptr) {
    auto e = load("good", fixture("good.js"), std::move(sink));
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().render());
    return e ? *e : nullptr;
  }

  // Takes the engine by value so that the coroutine keeps it alive, even when a test spawns it
  // without waiting.
  static Task<Result<std::string>> eval_task(std::shared_ptr<Engine> engine, std::string code) {
    std::move_only_function<Task<Result<std::string>>(Scope&)> op = [code](Scope& s) { return eval_op(&s, code); };
    co_return co_await engine->run<std::string>(std::move(op));
  }

  Result<std::string> eval(const std::shared_ptr<Engine>& engine, const std::string& code) {
    return block(eval_task(engine, code));
  }

  ::quenlo::runtime::test::CurrentRuntime rt_{2};
  std::vector<std::pair<std::string, std::string>> bridge_failures_;
};

}  // namespace quenlo::corvane::js::test
