#pragma once
// Outputs to the clipboard: when a batch has just completed, the outputs of
// its completed jobs are written once, as files, when the settings for
// their sources say so.
#include <memory>

#include "error/error.hpp"
#include "features/mf/status.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mediaclipboard {

class Handler;

// 0 idle, 1 processing (or completed before every job's values are in), 2 completed.
std::uint8_t phase_of(const mf::MediaFilesProcessingStatus& state);

// Registers the listener of the combined state for the life of the app.
void listen_combined_state(std::shared_ptr<Handler> handler);

// One combined state: a failure is shown as "media-clipboard-copy-error" and
// reported as "media-clipboard-update-error" by the listener.
runtime::Task<Result<void>> on_combined_state(std::shared_ptr<Handler> handler, mf::MediaFilesProcessingStatus state);

}  // namespace quenlo::features::mediaclipboard
