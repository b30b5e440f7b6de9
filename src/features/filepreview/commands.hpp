#pragma once
// The web UI's command that opens the media-preview window.
#include <string>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::filepreview::commands {

// Fails ("show-media-preview" over "media-preview-file-not-found") for a file
// not in the list; an audio-only file opens nothing. The window itself is
// opened on the main thread afterwards, and its failures are only reported.
runtime::Task<Result<void>> show_window(std::string file_id, bool trim, shell::App& app);

}  // namespace quenlo::features::filepreview::commands
