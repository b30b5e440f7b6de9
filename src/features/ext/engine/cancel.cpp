#include "features/ext/engine/cancel.hpp"

#include <utility>
#include <vector>

#include "corvane/js/runtime.hpp"
#include "corvane/path.hpp"
#include "features/ext/engine/output_files.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/ext/jsbridge/extension.hpp"
#include "runtime/runtime.hpp"
#include "service/osexec/process.hpp"

namespace quenlo::features::ext::engine::state_jobs {

namespace {

// The outputs a completed job handed back, except any that sits at one of
// the input paths (an output that replaced its input in place).
std::vector<std::string> outputs_to_delete(const Job& job, const std::string& input_file_path) {
  std::vector<std::string> paths;
  const auto* completed = std::get_if<Job::Completed>(&job.state);
  if (!completed || !completed->shared_values || !completed->shared_values->output_files) return paths;
  const JobSharedValues& shared = *completed->shared_values;
  for (const OutputFileInfo& file : *shared.output_files) {
    if (output_files::same_path(file.path, shared.input_file_path)) continue;
    if (output_files::same_path(file.path, input_file_path)) continue;
    paths.push_back(file.path);
  }
  return paths;
}

}  // namespace

runtime::Task<Result<void>> cancel_job(debug_traces::CancelJobReason reason, std::shared_ptr<State> state,
                                       std::string job_id, std::string input_file_path, bool keep_outputs) {
  std::optional<Job> removed = state->jobs.remove(job_id);
  std::optional<Processes::Handle> process = state->processes.take_for_kill(job_id);
  // An extension busy in a loop would never read the kill's exit report.
  if (auto retained = state->retained_instances.get(job_id); retained && retained->instance)
    retained->instance->engine()->interrupt();
  if (process && *process) co_await (*process)->kill();
  (void)state->processes.remove(job_id);

  // Queued, not awaited: cancelling a long list must not wait on a commit
  // per file, and readers of traces have the queue stored first.
  debug_traces::InnerEvent event{debug_traces::InnerEvent::JobCancelled{std::move(reason)}};
  queue_trace(*state, input_file_path, job_id, std::nullopt, std::move(event));
  if (!removed) co_return Result<void>{};

  (void)state->predicted_outputs.remove(job_id);
  if (keep_outputs) co_return Result<void>{};
  std::vector<std::string> paths = outputs_to_delete(*removed, input_file_path);
  for (std::string& path : paths) {
    auto remove = [path] { return corvane::path::blocking::remove_file(path); };
    ignore_error(co_await runtime::spawn_blocking(std::move(remove)), "an output that cannot be removed stays");
  }
  co_return Result<void>{};
}

}  // namespace quenlo::features::ext::engine::state_jobs
