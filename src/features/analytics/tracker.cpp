#include "features/analytics/tracker.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "features/analytics/client/client.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/log.hpp"

namespace quenlo::features::analytics::tracker {
namespace {

runtime::Task<void> capture(std::shared_ptr<client::Client> client, events::Event event) {
  try {
    Result<void> sent = co_await client->capture(std::move(event));
    // Nothing reports a failed report.
    if (!sent) utils::log::dropped("analytics-send-error", sent.error());
  } catch (...) {
  }
}

}  // namespace

void track(const shell::App& app, events::Event event) noexcept {
  try {
    // Looked up here rather than in the task: the task then needs only the
    // client, not the application, which may be gone by the time it runs.
    auto client = app.state().try_get<client::Client>();
    if (!client) return;
    (void)app.spawn(capture(std::move(client), std::move(event)));
  } catch (...) {
  }
}

std::function<void(std::string_view id, const Error& error, const nlohmann::json* payload)> report_sink(
    const shell::App& app) {
  // The app owns the sink, so the sink may refer to the app.
  const shell::App* owner = &app;
  return [owner](std::string_view id, const Error& error, const nlohmann::json* payload) {
    track(*owner, payload ? events::Event::non_fatal_error_with_payload(id, error, *payload)
                          : events::Event::non_fatal_error(id, error));
  };
}

void install_report_sink(shell::App& app) { app.set_report_sink(report_sink(app)); }

void track_error_with_payload(const shell::App& app, std::string_view id, const Error& error,
                              nlohmann::json payload) noexcept {
  app.report_error(id, error, &payload);
}

void track_error_with_payload_and_drop(const shell::App& app, std::string_view id, Error error,
                                       nlohmann::json payload) noexcept {
  app.report_error(id, error, &payload);
}

}  // namespace quenlo::features::analytics::tracker
