#pragma once
// The jobs history: one row per job that ran, in the extensions database,
// written when the job task ends (and, synced, before an original leaves its
// folder) and overwritten when the job runs again.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/ext/engine/fwd.hpp"
#include "error/error.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/ext/engine/job/job_record.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::engine::jobs_history {

// Writes the job's row; the first output file, when there is one, gives the
// output path and size. A failure is reported as "job-database-upsert-error"
// and goes no further.
runtime::Task<void> upsert_job(std::optional<std::vector<engine::OutputFileInfo>> output_files,
                               std::shared_ptr<engine::State> state, engine::JobRecord job,
                               std::string extension_name, std::string status,
                               std::optional<std::string> error_details);

// The same row, returned once its commit is on the disk (synced, not only
// written), with the failure when it is not: it is written before the job
// moves an original away, so that the row naming what took its place
// survives a kill or a power cut. Nothing is reported here.
runtime::Task<Result<void>> upsert_job_synced(std::vector<engine::OutputFileInfo> output_files,
                                              std::shared_ptr<engine::State> state, engine::JobRecord job,
                                              std::string extension_name, std::string status,
                                              std::optional<std::string> error_details);

}  // namespace quenlo::features::ext::engine::jobs_history
