#pragma once
// Everything an extension instance needs before any of its methods runs:
// the runtime limits, the platform tools and, for a job, the two channels
// through which its console lines and method invocations become traces.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane/js/instance.hpp"
#include "corvane/js/runtime.hpp"
#include "error/error.hpp"
#include "features/ext/engine/context_fwd.hpp"
#include "features/ext/jsbridge/extension.hpp"
#include "features/ext/storage/extension_fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::engine::js {

// Given only by a job iteration: without it the instance writes no traces.
struct JobIdentity {
  std::string job_id;
  std::string input_file_path;
};

struct JsRuntimeSetup {
  corvane::js::PlatformToolsConfig platform_tools;
  corvane::js::runtime::RuntimeConfig limits;
  std::optional<jsbridge::ConsoleSender> console_sender;  // only with a job identity
  std::optional<jsbridge::TraceSender> trace_sender;      // only with a job identity
  std::shared_ptr<corvane::js::Watchdog> watchdog;        // limits the instance's calls when set
  std::shared_ptr<jsbridge::SpareEngines> spares;          // see jsbridge::JsExtensionParams
};

// With a job identity, opens both trace channels and starts their writer
// tasks first; they end once every sender is gone, so a failed read here
// (which drops the senders) ends them at once. Read failures carry
// "get-platform-tools extension=<name>[ job_id=<id> input_file_path=<path>]".
runtime::Task<Result<JsRuntimeSetup>> prepare_runtime(std::optional<JobIdentity> job,
                                                      std::shared_ptr<const Context> context,
                                                      const storage::Extension& extension);

// Resolves the extension's variables and reads the user's flags and the
// system's facts: everything the instance is loaded from. A resolution error
// is returned as it is.
runtime::Task<Result<jsbridge::JsExtensionParams>> job_environment_params(
    JsRuntimeSetup setup, std::optional<std::string> temporary_directory, std::shared_ptr<const Context> context,
    const storage::Extension& extension, bool allow_unresolved_variables, std::uint64_t job_iteration_index);

// job_environment_params, then the instance loaded from them; a load error
// gets "cli-extensions-new <name>".
runtime::Task<Result<std::shared_ptr<jsbridge::JsExtension>>> create_job_environment(
    JsRuntimeSetup setup, std::optional<std::string> temporary_directory, std::shared_ptr<const Context> context,
    const storage::Extension& extension, bool allow_unresolved_variables, std::uint64_t job_iteration_index);

}  // namespace quenlo::features::ext::engine::js
