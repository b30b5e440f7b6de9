/*
 * Loads an extension by running a fixed sequence on a new engine: limits, the two bridges, the
 * platform-tools module, the extension module. The tools code names the bridges' globals, and the
 * tools are published before the extension's code runs, so the order matters. A bridge that fails
 * is only reported, while a failed module ends the load and drops the engine.
 */
#include "corvane/js/instance.hpp"

#include "corvane/js/context.hpp"
#include "corvane/js/scope.hpp"
#include "corvane/js/utils.hpp"
#include "corvane/js/watchdog.hpp"

namespace quenlo::corvane::js {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position, and the loop might not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again: "a-a" with "a" turned into "aa" gives "aa-aa".
    pos += to.size();
  }
}

// The scoped operations of loading; each ends with the catch step.
Task<Result<void>> sleep_op(Scope* scope, std::string global) {
  // init_sleep runs before catch_result is entered, so an exception it leaves is already pending
  // when the catch step looks.
  co_return context::catch_result(scope->ctx(), utils::init_sleep(scope->ctx(), global));
}

Task<Result<void>> console_op(Scope* scope, std::string global, std::shared_ptr<console::ConsoleSink> sink) {
  co_return context::catch_result(scope->ctx(), console::init(scope->ctx(), global, std::move(sink)));
}

Task<Result<void>> module_op(Scope* scope, std::string name, std::string code) {
  Result<void> r = co_await context::attach_module(*scope, std::move(name), std::move(code));
  co_return context::catch_result(scope->ctx(), std::move(r));
}

Task<Result<void>> extension_op(Scope* scope, std::string name, std::string code) {
  Result<void> r = co_await context::attach_extension_module(*scope, std::move(name), std::move(code));
  co_return context::catch_result(scope->ctx(), std::move(r));
}

}  // namespace

std::string platform_tools_code(const PlatformToolsConfig& tools) {
  std::string code = tools.platform_tools_code;
  replace_all(code, kConsolePlaceholder, tools.console_bridge_global_symbol);
  replace_all(code, kSleepPlaceholder, tools.sleep_bridge_global_symbol);
  return code;
}

Task<Result<std::shared_ptr<Engine>>> load_instance(LoadRequest request, BridgeFailure on_bridge_failure) {
  Result<std::shared_ptr<Engine>> made = co_await Engine::create();
  if (!made) co_return made;
  std::shared_ptr<Engine> engine = std::move(*made);
  // Attached before the first script runs, so the watchdog has the engine during all the steps
  // that follow.
  if (request.watchdog) request.watchdog->attach(*engine);
  co_await runtime::apply_runtime_config(*engine, request.limits);

  std::string sleep_global = request.tools.sleep_bridge_global_symbol;
  // The lambda is no coroutine: it copies the name into sleep_op's parameter, so the task does not
  // depend on the captures. The later operations do the same.
  std::move_only_function<Task<Result<void>>(Scope&)> sleep_fn = [sleep_global](Scope& s) {
    return sleep_op(&s, sleep_global);
  };
  Result<void> slept = co_await engine->run<void>(std::move(sleep_fn));

  std::string console_global = request.tools.console_bridge_global_symbol;
  std::shared_ptr<console::ConsoleSink> sink = std::move(request.console);
  std::move_only_function<Task<Result<void>>(Scope&)> console_fn = [console_global, sink](Scope& s) {
    return console_op(&s, console_global, sink);
  };
  Result<void> consoled = co_await engine->run<void>(std::move(console_fn));
  // Drops this frame's reference instead of holding the sink through both module loads.
  sink.reset();

  // Both bridges have been tried by now, so one failing does not keep the other from being
  // installed.
  if (on_bridge_failure) {
    if (!slept) on_bridge_failure("platform-tools-utils-init-error", slept.error());
    if (!consoled) on_bridge_failure("platform-tools-console-init-error", consoled.error());
  }

  const std::string tools_name = request.tools.platform_tools_global_symbol;
  const std::string tools_code = platform_tools_code(request.tools);
  std::move_only_function<Task<Result<void>>(Scope&)> tools_fn = [tools_name, tools_code](Scope& s) {
    return module_op(&s, tools_name, tools_code);
  };
  CO_TRY_VOID_CTX(co_await engine->run<void>(std::move(tools_fn)),
                  "js-module-attach Simple " + tools_name + " code='" + tools_code + "'",
                  "jsext-new name=" + request.name);

  const std::string name = request.name;
  const std::string code = request.code;
  std::move_only_function<Task<Result<void>>(Scope&)> ext_fn = [name, code](Scope& s) {
    return extension_op(&s, name, code);
  };
  CO_TRY_VOID_CTX(co_await engine->run<void>(std::move(ext_fn)),
                  "js-extension-module-attach " + name + " code='" + code + "'");
  co_return engine;
}

}  // namespace quenlo::corvane::js
