#pragma once
// Taking a job out of the engine: its stage process killed, its extension
// stopped, why it went recorded, its entries removed and, when asked, the
// outputs of a completed job deleted.
#include <memory>
#include <string>

#include "error/error.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::engine {

class State;

namespace state_jobs {

// Fails only when the jobs or processes table cannot be locked; the job
// taken out of the first stays out. A job that was not in the table still
// has its process killed and its JobCancelled trace, nothing else. The start
// and finish times, execution presets and retained instance stay.
runtime::Task<Result<void>> cancel_job(debug_traces::CancelJobReason reason, std::shared_ptr<State> state,
                                       std::string job_id, std::string input_file_path, bool keep_outputs);

}  // namespace state_jobs
}  // namespace quenlo::features::ext::engine
