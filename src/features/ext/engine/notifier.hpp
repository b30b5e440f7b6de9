#pragma once
// Tells the media-files side what happened to a job.
#include "features/ext/engine/job_event.hpp"
#include "runtime/channel.hpp"

namespace quenlo::features::ext::engine::notifier {

// Queues the event and returns at once; events arrive in the order they were
// sent. A closed channel loses the event: nobody is left to tell.
void notify(const runtime::UnboundedSender<JobEvent>& sender, JobEvent event);

}  // namespace quenlo::features::ext::engine::notifier
