#pragma once
// The one entry for analytics events. Tracking never waits and never fails:
// the event is captured in a detached task on the runtime, and is dropped when
// no analytics client is registered yet (there is no queue of early events).
#include <concepts>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "error/error.hpp"
#include "features/analytics/events/events.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::analytics::tracker {

void track(const shell::App& app, events::Event event) noexcept;

// Installs the application's report sink: from then on every error report
// (shell::App::report_error) is tracked as a non-fatal error event.
void install_report_sink(shell::App& app);
// That sink, for an installer that also hears the reports itself. It refers
// to `app`, which must own it.
std::function<void(std::string_view id, const Error& error, const nlohmann::json* payload)> report_sink(
    const shell::App& app);

// The window form, for code that holds only a window: the window gives the
// application it belongs to.
template <class W>
  requires requires(const W& w) {
    { w.app() } -> std::convertible_to<const shell::App&>;
  }
void track_for_window(const W& window, events::Event event) noexcept {
  track(window.app(), std::move(event));
}

// Error reports with a payload; they go the way of every report.
void track_error_with_payload(const shell::App& app, std::string_view id, const Error& error,
                              nlohmann::json payload) noexcept;
// As above; the error is released once the event is built.
void track_error_with_payload_and_drop(const shell::App& app, std::string_view id, Error error,
                                       nlohmann::json payload) noexcept;

// Whether any layer of the chain carries a value of type T.
template <class T>
bool chain_has(const Error& error) {
  return error.find<T>() != nullptr;
}

}  // namespace quenlo::features::analytics::tracker
