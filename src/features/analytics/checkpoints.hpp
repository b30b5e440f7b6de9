#pragma once
// Start-up checkpoints: named moments of the start, in milliseconds since the
// process started, sent once as one event when the web UI reports the start done.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::features::analytics {

using CheckpointMillis = __int128;
using CheckpointMap = std::map<std::string, CheckpointMillis>;

// Wall-clock milliseconds since the Unix epoch, taken the first time anyone asks
// (0 when the clock reads before the epoch).
unsigned __int128 process_start_time_millis();

// Creates the store with "entrypoint" = the process start time. A second call
// leaves the existing store as it is.
void create_startup_checkpoints();

// Records name = now - "entrypoint" (negative if the clock went back). Lost when
// the store was never created or has been reported.
void record_startup_checkpoint(std::string_view name);

// Takes the map out and closes the store; empty when never created or already taken.
std::optional<CheckpointMap> take_startup_checkpoints();

}  // namespace quenlo::features::analytics
