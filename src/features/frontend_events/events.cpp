/*
 * Turns queued notices and core errors into events for the web UI, paired with a request for the
 * user's attention. Raising a notice goes through State first, whose lock is released again before
 * anything is emitted, so a listener may read the queue. Both emitters pass through one guard that
 * turns exceptions into Results and then add their own context. Attention requests hop to the main
 * thread, and their failures are only reported.
 */
#include "features/frontend_events/events.hpp"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "features/ext/storage_variables/missing_variable_error.hpp"
#include "runtime/main_thread.hpp"
#include "shell/app.hpp"

namespace quenlo::features::frontend_events {
namespace {

constexpr std::string_view kMainWindowLabel = "main";

// On the main thread.
void request_on_main_thread(shell::App& app) {
  if (!runtime::is_main_thread()) {
    app.report_error("user-attention-macos-request-inner-error", Error::msg("mtm-failed"));
    return;
  }
  // Example: with windows "preview" and "settings" but no "main", the first one listed gets the
  // hint.
  auto window = app.get_window(kMainWindowLabel);
  if (!window) {
    auto all = app.windows();
    if (all.empty()) return;  // nothing on screen to mark
    window = all.front();
  }
  if (auto r = window->request_user_attention(); !r)
    app.report_error("user-attention-macos-request-inner-error", r.error());
}

// Emission runs the windows' delivery and the listeners; neither may take
// the caller down with an exception.
Result<void> emit_guarded(shell::App& app, std::string_view event, const shell::JsonText& payload) {
  try {
    app.emit(event, payload);
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("emit-failed");
  }
}

}  // namespace

void request_user_attention(shell::App& app) {
  // The posted task keeps a reference to the app, not a copy, so the app must outlive it.
  auto posted = runtime::post_to_main_thread([&app] { request_on_main_thread(app); });
  if (!posted)
    app.report_error("user-attention-main-thread-request-error", std::move(posted).error().context("main-thread"));
}

Result<void> emit_ack_required_events_changed(shell::App& app) {
  return with_context(emit_guarded(app, kAckRequiredEventsChanged, shell::JsonText("true")),
                      "frontend-events-emit-ack-required-events-changed");
}

Result<bool> raise_ack_required_event(shell::App& app, AckRequiredEventKind kind) {
  auto state = State::managed(app);
  const bool added = state->add_ack_required_event(std::move(kind));
  // Runs for a duplicate too: the user still has not acted on the queued one.
  request_user_attention(app);
  if (added) TRY(emit_ack_required_events_changed(app));
  return added;
}

bool is_missing_extension_variable_error(const Error& error) {
  return error.find<ext::storage_variables::MissingExtensionVariableError>() != nullptr;
}

Result<void> emit_core_error(shell::App& app, std::string_view key, const Error& error, std::string details) {
  // Tested before the attention request, so a suppressed error neither marks the window nor emits
  // anything.
  if (is_missing_extension_variable_error(error)) return {};
  request_user_attention(app);
  const CoreFrontendError payload{std::string(key), std::move(details)};
  return with_context(emit_guarded(app, kCoreErrorsEvent, shell::JsonText(codec::to_json_text(payload))),
                      "frontend-events-emit-core-error");
}

}  // namespace quenlo::features::frontend_events
