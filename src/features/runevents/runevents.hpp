#pragma once
// The application's run events: coming back to the front, files to open,
// and the exit gate. The gate lets the application's own quit through and
// holds every other exit back as a request to the terminate veto.
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "shell/fwd.hpp"
#include "shell/run_events.hpp"

namespace quenlo::features::runevents {

// The handler installed on the app; never blocks.
void on_run_event(shell::App& app, shell::RunEvent& event);

// Hands the opened paths to the queue as opened with the application, or,
// before the queue exists, to the deferred files; a failure is reported
// ("app-open-handle-files-error") and shown to the user.
runtime::Task<void> handle_opened_files(shell::App& app, std::vector<std::string> paths);

}  // namespace quenlo::features::runevents
