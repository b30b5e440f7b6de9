#pragma once
// Adding files to the queue: what each handed-in path became, and the files
// the system asked the application to open before the queue existed.
#include <optional>
#include <string>
#include <vector>

#include "features/mf/add_status.hpp"
#include "features/mf/input_file.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf {

class Handler;

// Whether some file was added or found queued already.
bool any_file_accepted(const FileAddStatusMap& statuses);

// ---------------------------------------------------------------- deferred files

// Keeps the files opened before the queue existed; set once per run. When it
// was set already, the files come back to the caller.
std::optional<std::vector<InputFile>> deferred_files_init(std::vector<InputFile> files);

// Adds the deferred files, if any, as opened with the application; a failure
// is reported and shown to the user. The files stay kept.
runtime::Task<void> handle_deferred_files(std::shared_ptr<Handler> handler);

}  // namespace quenlo::features::mf
