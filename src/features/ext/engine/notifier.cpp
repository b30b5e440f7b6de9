/*
 * Moves a job event into the unbounded channel without waiting.
 */
#include "features/ext/engine/notifier.hpp"

namespace quenlo::features::ext::engine::notifier {

// The cast drops send's result, so callers cannot learn of a loss.
void notify(const runtime::UnboundedSender<JobEvent>& sender, JobEvent event) { (void)sender.send(std::move(event)); }

}  // namespace quenlo::features::ext::engine::notifier
