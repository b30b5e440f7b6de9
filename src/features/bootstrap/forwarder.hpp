#pragma once
// What a dependency stage's forwarding task does with the snapshots of its
// operation: with show, each one becomes a status at once; without, one is
// taken per pause, so waiting publications are paced and the others dropped.
#include <atomic>
#include <memory>

#include "features/bootstrap/fwd.hpp"
#include "features/bootstrap/status/status.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::bootstrap::forwarder {

// Ends when the channel closes or, at the next snapshot, at the stop flag.
runtime::Task<void> forward_validation(Bootrstrapper bootstrapper, bool show, bool is_after_downloading,
                                       std::shared_ptr<const std::atomic<bool>> stop,
                                       runtime::Receiver<ValidationStatuses> receiver);
runtime::Task<void> forward_download(Bootrstrapper bootstrapper, bool show,
                                     std::shared_ptr<const std::atomic<bool>> stop,
                                     runtime::Receiver<DownloaderStatuses> receiver);

}  // namespace quenlo::features::bootstrap::forwarder
