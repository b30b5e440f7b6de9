#include "lib/setup.hpp"

#include "corvane/config/models.hpp"
#include "features/analytics/checkpoints.hpp"
#include "features/analytics/tracker.hpp"
#include "features/frontend_events/state.hpp"
#include "shell/app.hpp"

namespace quenlo::lib {
namespace {

// Creates each managed value and registers it, in this order. A step that
// fails ends the phase: nothing after it is created or registered.
Result<void> service_locator(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config) {
  app.manage(std::move(config));
  app.manage(std::make_shared<features::frontend_events::State>());
  return {};
}

}  // namespace

Result<void> setup(shell::App& app, std::shared_ptr<const corvane::config::models::QuenloConfig> config) {
  features::analytics::record_startup_checkpoint("app-setup-before-service-locator");
  if (auto located = service_locator(app, std::move(config)); !located) {
    features::analytics::tracker::track(
        app, features::analytics::events::Event::non_fatal_error("init-app-error-service-locator", located.error()));
    return located;
  }
  features::analytics::record_startup_checkpoint("app-setup-after-service-locator");
  return {};
}

}  // namespace quenlo::lib
