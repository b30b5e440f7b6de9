#pragma once
// Loading one extension into a fresh engine instance: the runtime with its
// limits, the sleep and console bridges, the platform-tools module and the
// extension module.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "corvane/js/console.hpp"
#include "corvane/js/runtime.hpp"
#include "error/error.hpp"

namespace quenlo::corvane::js {

class Watchdog;

// The JavaScript side of the bridges (the remote manifest's `js_platform`
// section): the module's name, which is also the global that receives its
// default export, the globals of the console object and the sleep function,
// and the module's code, which names those two only through the placeholders
// kConsolePlaceholder and kSleepPlaceholder.
struct PlatformToolsConfig {
  std::string platform_tools_global_symbol;
  std::string console_bridge_global_symbol;
  std::string sleep_bridge_global_symbol;
  std::string platform_tools_code;
  bool operator==(const PlatformToolsConfig&) const = default;
};
template <class = void>
auto describe(codec::of<PlatformToolsConfig>) {
  using P = PlatformToolsConfig;
  return codec::record("PlatformToolsConfig",
                       codec::field("platform_tools_global_symbol", &P::platform_tools_global_symbol),
                       codec::field("console_bridge_global_symbol", &P::console_bridge_global_symbol),
                       codec::field("sleep_bridge_global_symbol", &P::sleep_bridge_global_symbol),
                       codec::field("platform_tools_code", &P::platform_tools_code));
}

inline constexpr std::string_view kConsolePlaceholder = "$$__QUENLO_INTERNAL_CONSOLE_SYMBOL";
inline constexpr std::string_view kSleepPlaceholder = "$$__QUENLO_INTERNAL_SLEEP_SYMBOL";

// The platform-tools code with both placeholders replaced by their globals.
std::string platform_tools_code(const PlatformToolsConfig& tools);

struct LoadRequest {
  PlatformToolsConfig tools;
  runtime::RuntimeConfig limits;
  std::shared_ptr<console::ConsoleSink> console;  // null: console calls send nothing
  std::string name;                                // the extension's name and module name
  std::string code;
  std::shared_ptr<Watchdog> watchdog;  // none: the instance is not watched
};

// A bridge that could not be installed: its error id
// ("platform-tools-utils-init-error" or "platform-tools-console-init-error")
// and the error. The instance is created without that bridge.
using BridgeFailure = std::function<void(std::string_view id, const Error& error)>;

// Creates the instance. Failures: "js-runtime-new", "js-context-new", the
// platform-tools module's error under "js-module-attach Simple <module>
// code='<code>'" and "jsext-new name=<name>", or the extension module's error
// under "js-extension-module-attach <name> code='<code>'"; nothing of the
// instance remains then.
Task<Result<std::shared_ptr<Engine>>> load_instance(LoadRequest request, BridgeFailure on_bridge_failure);

}  // namespace quenlo::corvane::js
