#pragma once
// The web UI hands files to the queue: dropped on the main window or the
// popover, or opened from the application menu.
#include <memory>
#include <vector>

#include "error/error.hpp"
#include "features/mf/fwd.hpp"
#include "features/mf/input_file.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/types/media.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf::commands {

// Answers null; what became of each path reaches the web UI through the
// queue's events.
runtime::Task<Result<void>> handle_files(std::vector<InputFile> files, MediaFileSource source, NewFilesMode mode,
                                         std::shared_ptr<Handler> handler);

}  // namespace quenlo::features::mf::commands
