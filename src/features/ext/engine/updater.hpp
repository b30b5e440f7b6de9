#pragma once
// The one road by which a change of a job's state becomes visible: store it,
// record a trace, notify the media-files side.
#include <memory>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "features/ext/engine/job/job.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::engine {

class State;

// Records one trace of the job and waits for its store; the store reports
// its own failures.
runtime::Task<void> record_trace(const State& state, std::string input_file_path, std::string id,
                                 std::optional<std::string> extension_name, debug_traces::InnerEvent event);

// Queues one trace of the job for the trace writer and returns at once.
// Whoever reads traces has the queue stored first, so a trace is never missed
// by someone who heard of the change it records.
void queue_trace(const State& state, std::string input_file_path, std::string id,
                 std::optional<std::string> extension_name, debug_traces::InnerEvent event);

namespace updater {

// Stores the job (insert, or update when `insert` is false); when that changed
// the table, records a JobUpdated trace and sends the job's notification byte.
// A lock failure stops it quietly. Never fails. The trace is queued, an end
// state's too: it does not hold up the next job.
runtime::Task<void> update_job(std::shared_ptr<State> state, std::string id, Job job, bool insert);

// update_job for a running job's progress, from the line path.
void update_progress(const std::shared_ptr<State>& state, std::string id, Job job);

// Puts the job into Error for an error that carries no job failure record:
// a JobError trace, then an update to Error with the error's report text, the
// stage (or the "no stage" stage) and the job's duration. Without an error it
// does nothing. Never fails.
runtime::Task<void> fail_job(std::shared_ptr<State> state, std::string id, std::string input_file_path,
                             std::optional<std::string> extension_name, std::optional<JobStage> stage,
                             std::optional<Error> error);

}  // namespace updater

// A file that failed its checks before any job task started: stamps its
// start and finish, stores Error at the "preflight" stage (inserted, so also
// for a job that was never stored), records a JobFinished trace and reports
// "media-file-known-job-error". Never fails.
runtime::Task<void> fail_job_with_known_error(std::shared_ptr<State> state, std::string error_text, std::string id,
                                              std::string input_file_path, JobErrorKind kind);

}  // namespace quenlo::features::ext::engine
