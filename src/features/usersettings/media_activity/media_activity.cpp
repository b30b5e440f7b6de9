/*
 * Reduces the media-files queue's status to the three activities the sleep rule knows, and
 * registers that reading as managed state. Both routes, asking the handler now and parsing an
 * event payload, go through activity_of, so they cannot disagree about what counts as busy.
 */
#include "features/usersettings/media_activity/media_activity.hpp"

#include <memory>
#include <variant>

#include "features/mf/handler.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings::media_activity {

ProcessingActivity activity_of(const mf::MediaFilesProcessingStatus& status) {
  if (std::holds_alternative<mf::processing_status::Idle>(status.value)) return ProcessingActivity::Idle;
  // Only a completed status whose allSharedValues is set counts as Done; a completed one without
  // it stays Busy, as does every status that is neither Idle nor Completed.
  if (const auto* completed = std::get_if<mf::processing_status::Completed>(&status.value))
    return completed->allSharedValues ? ProcessingActivity::Done : ProcessingActivity::Busy;
  return ProcessingActivity::Busy;
}

Result<std::optional<ProcessingActivity>> parse(std::string_view payload) {
  std::optional<mf::MediaFilesProcessingStatus> status = TRY(mf::parse_media_handler_combined_state(payload));
  if (!status) return std::nullopt;
  return activity_of(*status);
}

void install(shell::App& app) {
  shell::App* owner = &app;
  auto current = [owner]() -> Result<ProcessingActivity> {
    // The handler is looked up at each call and not at installation, so install may run before the
    // handler is registered; until then a call fails with an error.
    auto handler = owner->state().try_get<mf::Handler>();
    if (!handler) return fail("media-files handler not managed");
    return activity_of(handler->calculate_processing_status(false));
  };
  app.manage(std::make_shared<prevent_app_sleep::QueueActivity>(prevent_app_sleep::QueueActivity{current, parse}));
}

}  // namespace quenlo::features::usersettings::media_activity
