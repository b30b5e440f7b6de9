/*
 * Both commands work on the one shared State and take it as a shared_ptr by value, so the queue
 * stays alive while a call is suspended.
 */
#include "features/frontend_events/commands.hpp"

#include <nlohmann/json.hpp>

#include "features/frontend_events/events.hpp"
#include "features/frontend_events/state.hpp"

namespace quenlo::features::frontend_events::commands {

runtime::Task<Result<nlohmann::ordered_json>> get_pending_ack_required_events(std::shared_ptr<State> state) {
  auto events = state->pending();
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& e : events) items.push_back(to_json(e));
  nlohmann::ordered_json response = nlohmann::ordered_json::object();
  response["items"] = std::move(items);
  co_return response;
}

runtime::Task<Result<bool>> acknowledge_event(std::string id, std::shared_ptr<State> state, shell::App& app) {
  const std::size_t removed = state->acknowledge(id);
  // An unknown or already acknowledged id left the queue as it was, so no change event goes out.
  if (removed == 0) co_return false;
  CO_TRY_VOID(emit_ack_required_events_changed(app));
  co_return true;
}

}  // namespace quenlo::features::frontend_events::commands
