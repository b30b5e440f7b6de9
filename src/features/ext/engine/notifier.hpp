#pragma once
// Tells the media-files side that a job's state changed.
#include <cstdint>

#include "runtime/channel.hpp"

namespace quenlo::features::ext::engine::notifier {

// Sends the byte from a task of its own and returns at once. A full channel
// makes that task wait for room; a closed one loses the byte. Bytes may
// therefore arrive out of order: they are hints to look at the tables again.
void notify(const runtime::Sender<std::uint8_t>& sender, std::uint8_t byte);

}  // namespace quenlo::features::ext::engine::notifier
