/*
 * Builds a JsExtension around an engine that is either taken from the spares or loaded on the
 * spot, and fills in what later method calls hand to it. An engine is obtained first, so a failed
 * load returns its error before any extension object exists.
 */
#include "features/ext/jsbridge/extension.hpp"

#include "corvane/js/console.hpp"
#include "features/analytics/tracker.hpp"
#include "features/ext/jsbridge/spare_engines.hpp"

namespace quenlo::features::ext::jsbridge {

Task<Result<std::shared_ptr<JsExtension>>> JsExtension::create(JsExtensionParams params) {
  std::shared_ptr<corvane::js::console::ConsoleSink> sink;
  if (params.console_sender)
    sink = std::make_shared<corvane::js::console::ChannelSink<LogEntry>>(std::move(*params.console_sender));
  corvane::js::LoadRequest request{std::move(params.platform_tools), params.limits, std::move(sink), params.name,
                                   std::move(params.code), std::move(params.watchdog)};
  const shell::App* app = params.app;
  const std::string name = params.name;
  // Captures the app pointer and a copy of the name, not params, whose members are moved away
  // during this function.
  corvane::js::BridgeFailure report = [app, name](std::string_view id, const Error& error) {
    if (app) track_platform_tools_error(*app, id, error, name);
  };
  std::shared_ptr<corvane::js::Engine> engine;
  if (params.spares && !request.watchdog) {
    SpareEngines::Taken taken = params.spares->take(request);
    engine = std::move(taken.engine);
    // The spare was loaded before this console sink existed, so the sink is attached now. It is
    // moved out of the request only on this path, which skips the load below.
    if (engine && taken.console) co_await taken.console->attach(std::move(request.console));
  }
  if (!engine) {
    CO_TRY(engine, co_await corvane::js::load_instance(std::move(request), std::move(report)));
  }
  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<JsExtension> ext(new JsExtension());
  ext->engine_ = std::move(engine);
  ext->name_ = std::move(params.name);
  ext->environment_ = std::move(params.environment);
  ext->user_settings_ = params.user_settings;
  ext->variables_ = std::move(params.variables);
  ext->trace_sender_ = std::move(params.trace_sender);
  co_return ext;
}

// Returns copies, so a caller can add to its context without changing the extension.
models::ExecutionContext JsExtension::base_context() const {
  models::ExecutionContext c;
  c.variables = variables_;
  c.environment = environment_;
  c.userSettings = user_settings_;
  return c;
}

void track_platform_tools_error(const shell::App& app, std::string_view id, const Error& error,
                                const std::string& extension_name) {
  analytics::tracker::track_error_with_payload(app, id, error,
                                               nlohmann::json{{"has_extension_name", !extension_name.empty()}});
}

}  // namespace quenlo::features::ext::jsbridge
