/*
 * Applies a change to a job in a fixed order: the jobs table in State is written, a debug trace is
 * queued, and a notification goes out. update_progress and update_job share that path and stop
 * after the first step when the table reports that nothing was stored. The two failure functions
 * build a Job::Error and pass it through update_job, and each awaits one further trace of its own,
 * fail_job before the update and fail_job_with_known_error after it.
 */
#include "features/ext/engine/updater.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/engine/notifier.hpp"
#include "features/ext/engine/state.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::engine {

namespace {

using debug_traces::DebugTrace;
using debug_traces::InnerEvent;

// Only the two end states have a kind of their own; a job in any other state is announced as
// Changed.
JobEvent::Kind event_of(const Job& job) {
  if (std::holds_alternative<Job::Completed>(job.state)) return JobEvent::Kind::Completed;
  if (std::holds_alternative<Job::Error>(job.state)) return JobEvent::Kind::Failed;
  return JobEvent::Kind::Changed;
}

// The extension that ran the stage, for states that have one.
std::optional<std::string> extension_of(const Job& job) {
  return std::visit(
      [](const auto& s) -> std::optional<std::string> {
        using S = std::decay_t<decltype(s)>;
        // The test has to be made at compile time, because s.stage is compiled for every state
        // that reaches the else branch. A new state must therefore carry a stage with an
        // extensionName or be added to this condition.
        if constexpr (std::is_same_v<S, Job::Queued> || std::is_same_v<S, Job::Pending>) {
          return std::nullopt;
        } else {
          return s.stage.extensionName;
        }
      },
      job.state);
}

}  // namespace

runtime::Task<void> record_trace(const State& state, std::string input_file_path, std::string id,
                                 std::optional<std::string> extension_name, InnerEvent event) {
  // The vector holds Results, so a trace that DebugTrace::make could not build is passed on as an
  // error and not handled here.
  std::vector<quenlo::Result<DebugTrace>> traces;
  traces.push_back(DebugTrace::make(std::move(input_file_path), std::move(id), std::move(extension_name),
                                    std::move(event)));
  // The task keeps only a reference to state across this wait, so the caller must hold the State
  // until the task ends; the callers here do so through their shared_ptr.
  co_await debug_traces::upsert_traces(state.database(), state.app(), traces);
}

void queue_trace(const State& state, std::string input_file_path, std::string id,
                 std::optional<std::string> extension_name, InnerEvent event) {
  std::vector<quenlo::Result<DebugTrace>> traces;
  traces.push_back(DebugTrace::make(std::move(input_file_path), std::move(id), std::move(extension_name),
                                    std::move(event)));
  debug_traces::queue_traces(state.database(), state.app(), std::move(traces));
}

namespace updater {

void update_progress(const std::shared_ptr<State>& state, std::string id, Job job) {
  // The job is passed without a move because the trace below still needs it. When update returns
  // false, neither a trace nor a notification follows.
  if (!state->jobs.update(id, job)) return;
  std::string input_file_path = job.input_file_path();
  std::optional<std::string> extension_name = extension_of(job);
  InnerEvent event{InnerEvent::JobUpdated{std::move(job)}};
  queue_trace(*state, std::move(input_file_path), id, std::move(extension_name), std::move(event));
  notifier::notify(state->notifications(), JobEvent{std::move(id), JobEvent::Kind::Changed});
}

runtime::Task<void> update_job(std::shared_ptr<State> state, std::string id, Job job, bool insert) {
  const JobEvent::Kind kind = event_of(job);
  const bool stored = insert ? state->jobs.insert(id, job) : state->jobs.update(id, job);
  if (!stored) co_return;
  // The path and the extension name are taken before the job is moved into the event, since its
  // strings cannot be relied on afterwards.
  std::string input_file_path = job.input_file_path();
  std::optional<std::string> extension_name = extension_of(job);
  // Queued even for an end state: whoever reads traces has the queue stored first.
  InnerEvent event{InnerEvent::JobUpdated{std::move(job)}};
  // The id is copied here and moved only in the notification, its last use.
  queue_trace(*state, std::move(input_file_path), id, std::move(extension_name), std::move(event));
  notifier::notify(state->notifications(), JobEvent{std::move(id), kind});
}

runtime::Task<void> fail_job(std::shared_ptr<State> state, std::string id, std::string input_file_path,
                             std::optional<std::string> extension_name, std::optional<JobStage> stage,
                             std::optional<Error> error) {
  if (!error) co_return;
  // Rendered once, so that the JobError trace and the stored job carry the same text; the event
  // takes a copy and the job takes the original.
  std::string text = error->render();
  InnerEvent event{InnerEvent::JobError{text}};
  // Awaited, so this trace has been handed to the store before update_job queues the JobUpdated
  // trace.
  co_await record_trace(*state, input_file_path, id, std::move(extension_name), std::move(event));
  Job::Error failed{.id = id,
                    .input_file_path = std::move(input_file_path),
                    .error = std::move(text),
                    .error_kind = std::nullopt,
                    .stage = stage ? std::move(*stage) : JobStage::error_without_stage(),
                    .relevant_stdout = {},
                    .relevant_stderr = {},
                    .duration_millis = state->durations.duration_millis(id)};
  Job job{std::move(failed)};
  // This updates and does not insert: if the table does not take the change, the JobError trace
  // above stands without a JobUpdated trace or a notification.
  co_await update_job(state, std::move(id), std::move(job), false);
}

}  // namespace updater

runtime::Task<void> fail_job_with_known_error(std::shared_ptr<State> state, std::string error_text, std::string id,
                                              std::string input_file_path, JobErrorKind kind) {
  // Both marks come before the duration_millis call below, which reads the same durations object
  // for this id.
  state->durations.mark_started(id);
  state->durations.mark_finished(id);
  Job::Error failed{.id = id,
                    .input_file_path = input_file_path,
                    .error = error_text,
                    .error_kind = kind,
                    .stage = JobStage::preflight(),
                    .relevant_stdout = {},
                    .relevant_stderr = {},
                    .duration_millis = state->durations.duration_millis(id)};
  Job job{std::move(failed)};
  co_await updater::update_job(state, id, std::move(job), true);
  // update_job returns no outcome, so this trace and the report below follow even when the insert
  // stored nothing.
  InnerEvent event{InnerEvent::JobFinished{.is_success = false, .error_message = error_text}};
  co_await record_trace(*state, input_file_path, id, std::nullopt, std::move(event));
  const nlohmann::json payload = {
      {"job_id", id}, {"error_kind", std::string(analytics_name(kind))}, {"input_file_path", input_file_path}};
  state->app().report_error("media-file-known-job-error", Error::msg(error_text), &payload);
}

}  // namespace quenlo::features::ext::engine
