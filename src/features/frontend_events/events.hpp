#pragma once
// What the core tells the web UI about notices and errors, and the request
// for the user's attention that goes with them.
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/frontend_events/state.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::frontend_events {

inline constexpr std::string_view kAckRequiredEventsChanged = "frontend-ack-required-events-changed";
inline constexpr std::string_view kCoreErrorsEvent = "quenlo-core-errors";

// The payload of "quenlo-core-errors": {"key", "details"}, in this order.
struct CoreFrontendError {
  std::string key;
  std::string details;
};
template <class = void>
auto describe(codec::of<CoreFrontendError>) {
  return codec::record("CoreFrontendError", codec::field("key", &CoreFrontendError::key),
                       codec::field("details", &CoreFrontendError::details));
}

// Asks the desktop to draw the user's attention to the application: the
// urgency hint of the main window (or of the first window when there is no
// main window). Returns at once; the request runs on the main thread, and
// its failures go to the analytics tracker, never to the caller.
void request_user_attention(shell::App& app);

// Emits "frontend-ack-required-events-changed" (payload true) to every
// window, then to the core-side listeners.
Result<void> emit_ack_required_events_changed(shell::App& app);

// How a raiser queues a notice, in this order: queue it; on a queueing
// failure stop there; request attention (also for a duplicate); emit the
// queue-changed event only when the notice is new. Returns whether it was
// new; an emission failure is returned, the notice staying queued.
Result<bool> raise_ack_required_event(shell::App& app, AckRequiredEventKind kind);

// Whether any layer of the chain is a missing-extension-variable error.
bool is_missing_extension_variable_error(const Error& error);

// Reports an error to the web UI as "quenlo-core-errors" {key, details},
// after requesting attention. Silent for a chain that holds a
// missing-extension-variable error: the user already has a notice for it.
Result<void> emit_core_error(shell::App& app, std::string_view key, const Error& error, std::string details);

}  // namespace quenlo::features::frontend_events
