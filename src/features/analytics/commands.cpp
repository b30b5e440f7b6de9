/*
 * Connects calls from the web UI to the checkpoint store and the tracker. The bodies complete with
 * an empty success, also when an event text fails to parse, so the caller cannot tell a tracked
 * event from a dropped one.
 */
#include "features/analytics/commands.hpp"

#include <utility>

#include "features/analytics/checkpoints.hpp"
#include "features/analytics/events/events.hpp"
#include "features/analytics/tracker.hpp"
#include "utils/log.hpp"

namespace quenlo::features::analytics::commands {

runtime::Task<Result<void>> record_startup_checkpoint(std::string checkpoint) {
  analytics::record_startup_checkpoint("frontend-" + checkpoint);
  co_return Result<void>{};
}

runtime::Task<Result<void>> report_startup(shell::App& app) {
  if (auto taken = take_startup_checkpoints())
    tracker::track(app, events::StartupCheckpoints{std::move(*taken)});
  co_return Result<void>{};
}

runtime::Task<Result<void>> track_event(shell::App& app, std::string event) {
  auto parsed = events::Event::deserialize_json(event);
  if (parsed) {
    // The event is moved out of the result, so parsed must not be read again on this branch.
    tracker::track(app, std::move(*parsed));
  } else {
    // The web UI's own reports are not worth a report of their own.
    utils::log::dropped("command-analytics-track-event-deserialization-error", parsed.error());
  }
  co_return Result<void>{};
}

}  // namespace quenlo::features::analytics::commands
