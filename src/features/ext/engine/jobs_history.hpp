#pragma once
// The jobs history: one row per finished job in the extensions database,
// written when the job task ends and overwritten when the job runs again.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/media/job.hpp"
#include "features/media/job_record.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::engine {
class State;
}

namespace quenlo::features::ext::engine::jobs_history {

// Writes the job's row; the first output file, when there is one, gives the
// output path and size. A failure is reported as "job-database-upsert-error"
// and goes no further.
runtime::Task<void> upsert_job(std::optional<std::vector<engine::OutputFileInfo>> output_files,
                               std::shared_ptr<engine::State> state, engine::JobRecord job,
                               std::string extension_name, std::string status,
                               std::optional<std::string> error_details);

}  // namespace quenlo::features::ext::engine::jobs_history
