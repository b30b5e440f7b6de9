#include "features/usersettings/service.hpp"

#include <utility>

#include "shell/app.hpp"

namespace quenlo::features::usersettings::service {

namespace {

runtime::Task<Result<std::string>> read_secret(storage::Storage store) {
  CO_TRY(std::optional<EmbeddedWebserverApiSecretParams> stored,
         co_await store.read(settings::embedded_webserver_api_secret));
  if (!stored) co_return fail("store-get-embedded-webserver-api-secret");
  co_return std::move(stored->secret);
}

}  // namespace

Service::Service(shell::App& app, storage::Storage storage, show_main_window_shortcut::Service show_main_window,
                 show_popover_shortcut::Service show_popover,
                 toggle_main_window_always_on_top_shortcut::Service toggle_always_on_top)
    : app_(&app),
      storage_(std::move(storage)),
      show_main_window_shortcut_(std::move(show_main_window)),
      show_popover_shortcut_(std::move(show_popover)),
      toggle_main_window_always_on_top_shortcut_(std::move(toggle_always_on_top)) {}

std::shared_ptr<Service> Service::create(shell::App& app) {
  const storage::Storage store = *storage::Storage::managed(app);
  // Looked up in this order; each member shares the registered cell.
  auto popover = app.state().get<show_popover_shortcut::RuntimeState>();
  auto main_window = app.state().get<show_main_window_shortcut::RuntimeState>();
  auto always_on_top = app.state().get<toggle_main_window_always_on_top_shortcut::RuntimeState>();
  return std::shared_ptr<Service>(new Service(app, store, {&app, store, *main_window}, {&app, store, *popover},
                                              {&app, store, *always_on_top}));
}

std::shared_ptr<Service> Service::try_managed(const shell::App& app) { return app.state().try_get<Service>(); }

runtime::Task<Result<std::string>> Service::get_embedded_webserver_api_secret() const {
  return read_secret(storage_);
}

}  // namespace quenlo::features::usersettings::service
