/*
 * Assembles what an extension instance is loaded from, and loads it. prepare_runtime comes first:
 * for a job it opens the console and trace channels and starts their writers, then reads the
 * limits and the platform tools. Its setup, to which the caller may still add the watchdog and the
 * spare engines, is moved into job_environment_params, which adds the variables, the user's flags
 * and the extension's code. create_job_environment runs that step and turns the result into an
 * instance. The senders move along the whole way, so the writers last as long as whoever holds
 * them.
 */
#include "features/ext/engine/js/environment.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "features/ext/engine/js/worker_tasks.hpp"
#include "features/ext/engine/variables.hpp"
#include "features/ext/storage/extension.hpp"
#include "features/ext/storage/module_name.hpp"
#include "features/ext/storage_js/storage.hpp"
#include "features/ext/engine/context.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::engine::js {
namespace {

using ResolvedVariables = variables::ResolvedVariables;

// Read once: it does not change while the program runs.
const std::string& running_os_version() {
  // A function's static is initialised on the first call, and C++ makes other threads that arrive
  // meanwhile wait for it.
  static const std::string version = storage::os_version();
  return version;
}

}  // namespace

runtime::Task<Result<JsRuntimeSetup>> prepare_runtime(std::optional<JobIdentity> job,
                                                      std::shared_ptr<const Context> context,
                                                      const storage::Extension& extension) {
  // Completed before the two reads below, as both attach it to their errors.
  std::string reading = "get-platform-tools extension=" + extension.name;
  JsRuntimeSetup setup;
  if (job) {
    reading += " job_id=" + job->job_id + " input_file_path=" + job->input_file_path;
    auto [console_tx, console_rx] = runtime::channel<debug_traces::LogEntry>(1);
    auto [trace_tx, trace_rx] = runtime::channel<std::vector<debug_traces::InnerEvent>>(1);
    // Dropped only at wind-down; the job's lines and traces then go nowhere.
    (void)context->app->spawn(
        console_writer_task(std::move(console_rx), context, job->input_file_path, job->job_id, extension.name));
    (void)context->app->spawn(
        trace_writer_task(std::move(trace_rx), context, job->input_file_path, job->job_id, extension.name));
    setup.console_sender.emplace(std::move(console_tx));
    setup.trace_sender.emplace(std::move(trace_tx));
  }
  CO_TRY_CTX(setup.limits, co_await context->user_settings->get_js_settings(), reading);
  const storage_js::Storage platform(context->manifest);
  CO_TRY_CTX(setup.platform_tools, co_await platform.get_platform_tools_config(), reading);
  co_return setup;
}

// The extension is taken by reference and used after several awaits, so the caller has to keep it
// alive until the task ends. iterate does so by owning its copy.
runtime::Task<Result<jsbridge::JsExtensionParams>> job_environment_params(
    JsRuntimeSetup setup, std::optional<std::string> temporary_directory, std::shared_ptr<const Context> context,
    const storage::Extension& extension, bool allow_unresolved_variables, std::uint64_t job_iteration_index) {
  // Comes before the settings are read, so an extension whose variables cannot be resolved ends
  // here with nothing else done.
  CO_TRY(ResolvedVariables resolved,
         co_await variables::resolve_variables(*context, extension.name, extension.variables,
                                               allow_unresolved_variables));
  jsbridge::Variables values;
  for (auto& [name, value] : resolved) values[name] = nlohmann::json(std::move(value));

  const usersettings::storage::Storage& settings = *context->user_settings;
  jsbridge::JsExtensionParams params;
  // The flags are read for each set of params, so a changed setting reaches the next instance and
  // not one already loaded.
  params.user_settings.hardwareAccelerationEnabled = co_await settings.get(usersettings::settings::hardware_acceleration);
  params.user_settings.debugModeEnabled = co_await settings.get(usersettings::settings::jobs_debug_mode_enabled);
  params.user_settings.retryLargerOutputsEnabled = co_await settings.get(usersettings::settings::retry_larger_outputs_enabled);

  params.environment.osVersion = running_os_version();
  params.environment.temporaryDirectory = std::move(temporary_directory);
  params.environment.jobIterationIndex = job_iteration_index;
  params.platform_tools = std::move(setup.platform_tools);
  params.limits = setup.limits;
  // The senders are moved rather than copied: one left behind elsewhere would hold the channel
  // open and keep its writer waiting after the instance is gone.
  params.console_sender = std::move(setup.console_sender);
  params.trace_sender = std::move(setup.trace_sender);
  params.app = context->app;
  params.name = extension.name;
  params.code = extension.codeJs;
  params.variables = std::move(values);
  params.watchdog = std::move(setup.watchdog);
  params.spares = std::move(setup.spares);
  co_return std::move(params);
}

runtime::Task<Result<std::shared_ptr<jsbridge::JsExtension>>> create_job_environment(
    JsRuntimeSetup setup, std::optional<std::string> temporary_directory, std::shared_ptr<const Context> context,
    const storage::Extension& extension, bool allow_unresolved_variables, std::uint64_t job_iteration_index) {
  CO_TRY(jsbridge::JsExtensionParams params,
         co_await job_environment_params(std::move(setup), std::move(temporary_directory), std::move(context),
                                         extension, allow_unresolved_variables, job_iteration_index));
  CO_TRY_CTX(std::shared_ptr<jsbridge::JsExtension> instance, co_await jsbridge::JsExtension::create(std::move(params)),
             "cli-extensions-new " + extension.name);
  co_return instance;
}

}  // namespace quenlo::features::ext::engine::js
