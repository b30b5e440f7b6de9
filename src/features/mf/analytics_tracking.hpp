#pragma once
// The usage events of the queue: files added, processing started, all files
// finished. Each builds its records from the handler's files, the engine's
// jobs and the settings snapshot, and hands the event to the tracker.
#include <cstdint>
#include <vector>

#include "error/error.hpp"
#include "features/analytics/events/media_payloads.hpp"
#include "features/mf/fwd.hpp"
#include "features/mf/input_file.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf::analytics {

// The reports of the trigger's and the observer's analytics failures.
inline constexpr std::string_view kTrackExecutionError = "media-files-handler-track-execution-finished-if-completed";
// The report of a failure of the added-files analytics.
inline constexpr std::string_view kTrackFilesAddedError = "media-files-handler-track-files-added";

// One record per file of the handler, in the file map's order, with its job,
// its duration and its execution source.
std::vector<features::analytics::events::MediaFileInfo> calculate_file_info(const Handler& handler);

// One record per file of an add call, in their order. Fails only when the
// extension map cannot be read; an unreadable size leaves the size out.
runtime::Task<Result<std::vector<features::analytics::events::MediaFilesAddInputFileInfo>>> input_files_info(
    const Handler& handler, const std::vector<InputFile>& files);

// Tracks the added files (`supported_files` after the scan). Nothing happens
// for an empty call; a failure is reported and goes no further.
runtime::Task<void> track_files_added(const Handler& handler, MediaFileSource source, std::uint64_t input_files_count,
                                      const std::vector<InputFile>& supported_files);

// Tracks an explicit start with every file's record. The caller reports a
// failure under kTrackExecutionError and goes on.
runtime::Task<Result<void>> track_execution_trigger(const Handler& handler,
                                                    features::analytics::events::MediaFilesTriggerSource source);

// Tracks the end of a run when `status` is completed and every completed job
// handed back its values; whether it tracked.
runtime::Task<Result<bool>> track_execution_finished(const Handler& handler, const MediaFilesProcessingStatus& status);

// After the engine stored a completed or failed job or ended a job task: the
// combined state of all files (a failure to compute it is dropped) decides
// whether the run ended; a failure of the analytics is reported.
runtime::Task<void> track_execution_finished_if_completed(const Handler& handler);

}  // namespace quenlo::features::mf::analytics
