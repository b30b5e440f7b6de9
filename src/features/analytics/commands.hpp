#pragma once
// IPC command bodies of the analytics feature: start-up checkpoints and
// events composed by the web UI. All resolve with null.
#include <string>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::analytics::commands {

// analytics_record_startup_checkpoint: records "frontend-" + checkpoint.
runtime::Task<Result<void>> record_startup_checkpoint(std::string checkpoint);

// analytics_report_startup: closes the checkpoint store and, the first time,
// tracks the taken map as one StartupCheckpoints event.
runtime::Task<Result<void>> report_startup(shell::App& app);

// analytics_track_event: tracks the event that the text holds; a text that
// is not exactly one event is dropped without a report.
runtime::Task<Result<void>> track_event(shell::App& app, std::string event);

}  // namespace quenlo::features::analytics::commands
