#pragma once
// Tells the media-files side that a job's state changed.
#include <cstdint>

#include "runtime/channel.hpp"

namespace quenlo::features::ext::engine::notifier {

// Queues the byte and returns at once; bytes arrive in the order they were
// sent. A closed channel loses the byte: nobody is left to tell.
void notify(const runtime::UnboundedSender<std::uint8_t>& sender, std::uint8_t byte);

}  // namespace quenlo::features::ext::engine::notifier
