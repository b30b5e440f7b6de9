#pragma once
// One job from start to end: the task the scheduling pass spawns for each job
// it starts, and what it leaves behind (the end state, the closing traces,
// the jobs-history row, the notification to the media-files side).
#include <memory>

#include "features/ext/engine/output_files.hpp"  // JobRecord
#include "features/ext/storage/extension.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf {
class Handler;
}

namespace quenlo::features::ext::engine::media_file {

// Runs the job to its end. Spawned detached; nothing waits for it and nothing
// leaves it: every outcome is reported through the job table, traces, the
// jobs history and the notifier.
runtime::Task<void> run_job_task(std::shared_ptr<mf::Handler> handler, JobRecord job, storage::Extension extension);

}  // namespace quenlo::features::ext::engine::media_file
