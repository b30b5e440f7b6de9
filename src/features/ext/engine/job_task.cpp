// The end of a job: its end state and duration, its closing traces, its
// jobs-history row and the notification that it is done.
#include <utility>

#include "features/ext/engine/context.hpp"
#include "features/ext/engine/debug_traces/debug_trace.hpp"
#include "features/ext/engine/jobs_history.hpp"
#include "features/ext/engine/media_file.hpp"
#include "features/ext/engine/notifier.hpp"
#include "features/ext/engine/placement.hpp"
#include "features/ext/engine/repl.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/ext/sql/database.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::ext::engine::media_file {

namespace {

using debug_traces::InnerEvent;

runtime::Task<void> record_job_trace(const State& state, const JobRecord& job, const std::string& extension_name,
                                     InnerEvent event) {
  std::optional<std::string> name = extension_name;
  co_await record_trace(state, job.input_file_path, job.id, std::move(name), std::move(event));
}

std::optional<std::uint64_t> finish(State& state, const std::string& id) {
  state.durations.mark_finished(id);
  return state.durations.duration_millis(id);
}

// Gives a finished job its duration, straight in the table.
void stamp_duration(State& state, const std::string& id, std::optional<std::uint64_t> duration) {
  std::optional<Job> job = state.jobs.get(id);
  if (!job) return;
  if (auto* completed = std::get_if<Job::Completed>(&job->state)) {
    completed->duration_millis = duration;
  } else if (auto* failed = std::get_if<Job::Error>(&job->state)) {
    failed->duration_millis = duration;
  } else {
    return;
  }
  (void)state.jobs.update(id, std::move(*job));
}

// A job that ran and failed outside its stages (a placement that found no
// space, a store that failed) writes its row as any other failure does; one
// that never ran, because the database could not be opened, has none.
runtime::Task<void> on_error(std::shared_ptr<State> state, JobRecord job, storage::Extension extension, Error error,
                             bool ran) {
  repl::remove_job_instance(state->app(), state->retained_instances, job.id);
  if (!state->jobs.contains(job.id)) co_return;
  stamp_duration(*state, job.id, finish(*state, job.id));
  std::optional<std::string> name = extension.name;
  std::optional<JobStage> no_stage;
  std::optional<std::string> details = error.render();
  std::optional<Error> failure = std::move(error);
  co_await updater::fail_job(state, job.id, job.input_file_path, std::move(name), std::move(no_stage),
                             std::move(failure));
  if (!ran) co_return;
  std::optional<std::vector<OutputFileInfo>> no_outputs;
  std::string status = "error";
  co_await jobs_history::upsert_job(std::move(no_outputs), state, job, extension.name, std::move(status),
                                    std::move(details));
}

runtime::Task<void> on_failed(std::shared_ptr<State> state, job_outcome::Failed failed) {
  const JobRecord& job = failed.job;
  JobFailure& f = failed.failure;
  Job::Error error{job.id,     job.input_file_path,        f.error,         f.error_kind, f.stage,
                   f.relevant_stdout, f.relevant_stderr, finish(*state, job.id)};
  Job stored{std::move(error)};
  co_await updater::update_job(state, job.id, std::move(stored), false);
  InnerEvent finished{InnerEvent::JobFinished{false, f.error}};
  co_await record_job_trace(*state, job, failed.extension.name, std::move(finished));
  // Outputs placed before the failure stay, and the row names them.
  std::optional<std::vector<OutputFileInfo>> outputs;
  if (!failed.output_files.empty()) outputs = std::move(failed.output_files);
  std::optional<std::string> details = f.error;
  std::string status = "error";
  co_await jobs_history::upsert_job(std::move(outputs), state, job, failed.extension.name, std::move(status),
                                         std::move(details));
}

runtime::Task<void> on_succeeded(std::shared_ptr<State> state, job_outcome::Succeeded done) {
  const JobRecord& job = done.job;
  const std::string& name = done.extension.name;
  JobSharedValues shared{job.input_file_path, done.output_files};
  Job completed{Job::Completed{job.id, job.input_file_path, JobStage::completed(name), std::move(shared),
                               finish(*state, job.id), done.warning}};
  // Stored directly: the byte says the job task ended, not just the state.
  // Its traces are queued: whoever reads traces has the queue stored first.
  if (state->jobs.update(job.id, completed)) {
    // A job that was completed already keeps the outputs it handed back.
    Job stored = state->jobs.get(job.id).value_or(completed);
    InnerEvent updated{InnerEvent::JobUpdated{std::move(stored)}};
    queue_trace(*state, job.input_file_path, job.id, name, std::move(updated));
    notifier::notify(state->notifications(), JobEvent{job.id, JobEvent::Kind::TaskEnded});
  }
  // Awaited: the job's history row comes after all its traces are stored.
  InnerEvent finished{InnerEvent::JobFinished{true, std::nullopt}};
  co_await record_job_trace(*state, job, name, std::move(finished));
  std::optional<std::vector<OutputFileInfo>> outputs = std::move(done.output_files);
  // A success keeps its warning in the row's details.
  std::optional<std::string> details = std::move(done.warning);
  std::string status = "success";
  co_await jobs_history::upsert_job(std::move(outputs), state, job, name, std::move(status), std::move(details));
}

runtime::Task<void> run_job(std::shared_ptr<const Context> context, JobRecord job, storage::Extension extension) {
  std::shared_ptr<State> state = context->state;
  // The job's traces and history row go to the extensions database: the job
  // starts once it is open, and cannot run when it could not be opened.
  Result<service::sql::Pool> opened = co_await context->state->database().pool();
  if (!opened) {
    co_await on_error(state, std::move(job), std::move(extension), std::move(opened).error(), false);
    co_return;
  }
  auto retry = run_job_with_output_size_retry(context, job, extension);
  Result<JobOutcome> outcome = co_await std::move(retry);
  if (!outcome) {
    co_await on_error(state, std::move(job), std::move(extension), std::move(outcome).error(), true);
    co_return;
  }
  if (auto* failed = std::get_if<job_outcome::Failed>(&*outcome)) {
    co_await on_failed(state, std::move(*failed));
  } else if (auto* done = std::get_if<job_outcome::Succeeded>(&*outcome)) {
    co_await on_succeeded(state, std::move(*done));
  }
}

// Removes what an interrupted placement of this job left in a user's folder.
void remove_leftovers(const std::string& job_id) { placement::remove_unfinished_parts(job_id); }

}  // namespace

// The input's identity is not taken here: the file may have waited since it
// was handed over, and each attempt takes it as its first process starts.
runtime::Task<void> run_job_task(std::shared_ptr<const Context> context, JobRecord job, storage::Extension extension) {
  const std::string job_id = job.id;
  co_await run_job(std::move(context), std::move(job), std::move(extension));
  auto cleaning = [job_id] { remove_leftovers(job_id); };
  ignore_error(co_await runtime::spawn_blocking(std::move(cleaning)), "the next start removes what is left");
}

}  // namespace quenlo::features::ext::engine::media_file
