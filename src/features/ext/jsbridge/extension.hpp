#pragma once
// One loaded CLI extension: its engine instance (a QuickJS-ng runtime with
// one context, see corvane/js) and what every method call hands to it.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvane/js/instance.hpp"
#include "corvane/js/runtime.hpp"
#include "corvane/js/watchdog.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"
#include "runtime/channel.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::jsbridge {

template <class T = void>
using Task = ::quenlo::runtime::Task<T>;

using engine::debug_traces::InnerEvent;
using engine::debug_traces::LogEntry;
// Where method invocations send their trace events, one batch per call.
using TraceSender = ::quenlo::runtime::Sender<std::vector<InnerEvent>>;
// Where console calls send their entries.
using ConsoleSender = ::quenlo::runtime::Sender<LogEntry>;
using Variables = std::map<std::string, nlohmann::json>;

class SpareEngines;

struct JsExtensionParams {
  models::ExecutionEnvironment environment;
  corvane::js::PlatformToolsConfig platform_tools;
  corvane::js::runtime::RuntimeConfig limits;
  std::optional<ConsoleSender> console_sender;
  std::optional<TraceSender> trace_sender;
  models::UserSettings user_settings;
  const shell::App* app = nullptr;  // where bridge failures are reported; none: not reported
  std::string name;
  std::string code;
  Variables variables;
  std::shared_ptr<corvane::js::Watchdog> watchdog;  // none: nothing limits its calls
  // Set: made often from the same inputs, so the engine may be a spare
  // loaded ahead (only without a watchdog).
  std::shared_ptr<SpareEngines> spares;
};

class JsExtension {
 public:
  // Loads the extension (see corvane::js::load_instance for the steps and
  // their error texts); a bridge that cannot be installed is reported and
  // left out.
  static Task<Result<std::shared_ptr<JsExtension>>> create(JsExtensionParams params);

  const std::shared_ptr<corvane::js::Engine>& engine() const { return engine_; }
  const std::string& name() const { return name_; }
  const models::ExecutionEnvironment& environment() const { return environment_; }
  const models::UserSettings& user_settings() const { return user_settings_; }
  const Variables& variables() const { return variables_; }
  const std::optional<TraceSender>& trace_sender() const { return trace_sender_; }

  // A context with variables, environment and user settings filled in.
  models::ExecutionContext base_context() const;

 private:
  JsExtension() = default;

  std::shared_ptr<corvane::js::Engine> engine_;
  std::string name_;
  models::ExecutionEnvironment environment_;
  models::UserSettings user_settings_;
  Variables variables_;
  std::optional<TraceSender> trace_sender_;
};

// Reports a bridge that could not be installed as a non-fatal error event
// with {"has_extension_name": <the name is not empty>}.
void track_platform_tools_error(const shell::App& app, std::string_view id, const Error& error,
                                const std::string& extension_name);

}  // namespace quenlo::features::ext::jsbridge
