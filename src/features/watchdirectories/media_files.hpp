#pragma once
// The watched directories' way into the media-files queue.
#include <memory>

#include "features/mf/fwd.hpp"
#include "features/watchdirectories/handler.hpp"

namespace quenlo::features::watchdirectories {

// Files go to the queue as coming from a watched directory, started when it
// is idle; its own outputs are those its jobs predict and those its listed
// files' jobs placed.
MediaFiles media_files_of(std::shared_ptr<mf::Handler> handler);

}  // namespace quenlo::features::watchdirectories
