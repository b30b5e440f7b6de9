/*
 * Reads and changes the settings of the embedded web server. The three server setters go through
 * change_and_apply, which takes a lock, reads the stored settings, lets a small lambda edit one of
 * them and passes all of them to apply_embedded_webserver_settings to be stored, used for a
 * restart and announced. The getters of those three read the same combined settings and pick one
 * member. The API secret and the two popover flags stay outside this path: they are written
 * straight to the store, with neither the lock nor a restart.
 */
#include "features/usersettings/webserver_settings.hpp"

#include <utility>

#include "features/usersettings/service.hpp"
#include "features/webserver/manager.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings {

namespace service {

// Takes no lock itself. A caller that does not come through change_and_apply can have its three
// writes interleaved with those of a setter.
runtime::Task<Result<EmbeddedWebserverChangedEvent>> apply_embedded_webserver_settings(
    std::shared_ptr<Service> service, EmbeddedWebserverSettings settings) {
  const storage::Storage& store = service->storage();
  CO_TRY_VOID(co_await store.set(settings::embedded_webserver_http_api_enabled, settings.httpApiEnabled));
  CO_TRY_VOID(co_await store.set(settings::embedded_webserver_mcp_enabled, settings.mcpEnabled));
  CO_TRY_VOID_CTX(co_await store.set(settings::embedded_webserver_port, settings.port),
                  "store-set-embedded-webserver-port");
  shell::App& app = service->app();
  // The settings are still needed for the event, so they are passed on here without a move and
  // moved only after the restart.
  CO_TRY_VOID(co_await webserver::manager::Manager::managed(app)->restart(settings));
  // Collected after the restart, so the state sent with the event is one read with the new
  // settings already applied.
  CO_TRY(sharedstate::SharedAppState shared, sharedstate::SharedAppState::collect(app));
  EmbeddedWebserverChangedEvent event{std::move(settings), std::move(shared)};
  // Listeners get the event as JSON text and the caller gets the same event as a value, so both
  // see the same settings.
  app.emit(kEmbeddedWebserverChangedEvent, shell::JsonText(codec::to_json_text(event)));
  co_return event;
}

}  // namespace service

namespace commands {

namespace {

// Held by the three server setters from their read of the settings to the
// end of the apply: each writes all three, so overlapping setters would
// otherwise undo each other's change.
runtime::AsyncMutex& server_settings_lock() {
  // Made on first use and shared by the whole process, whichever service a setter is called with.
  static runtime::AsyncMutex lock;
  return lock;
}

// The change is taken by value because the coroutine may suspend before it is applied; a reference
// to the setter's lambda would dangle by then. The guard lives in the coroutine frame and is
// released after the inner task has ended, on failure too.
template <class Change>
runtime::Task<Result<EmbeddedWebserverChangedEvent>> change_and_apply(ServicePtr service, Change change) {
  runtime::AsyncMutex::Guard guard = co_await server_settings_lock().lock();
  // Read under the lock: a copy taken before it could hold values that the previous setter has
  // since replaced.
  EmbeddedWebserverSettings settings = co_await service->storage().get_embedded_webserver_settings();
  change(settings);
  co_return co_await service::apply_embedded_webserver_settings(std::move(service), std::move(settings));
}

// Writes a single value, so there is no read to protect and no lock. Answers the flag it was
// given, without reading it back.
runtime::Task<Result<bool>> store_flag(ServicePtr service, Setting<bool> setting, bool enabled) {
  CO_TRY_VOID(co_await service->storage().set(setting, enabled));
  co_return enabled;
}

}  // namespace

runtime::Task<Result<bool>> get_embedded_webserver_http_api_enabled(ServicePtr service) {
  co_return (co_await service->storage().get_embedded_webserver_settings()).httpApiEnabled;
}

runtime::Task<Result<bool>> get_embedded_webserver_mcp_enabled(ServicePtr service) {
  co_return (co_await service->storage().get_embedded_webserver_settings()).mcpEnabled;
}

runtime::Task<Result<EmbeddedWebserverPortParams>> get_embedded_webserver_port(ServicePtr service) {
  co_return (co_await service->storage().get_embedded_webserver_settings()).port;
}

runtime::Task<Result<EmbeddedWebserverChangedEvent>> set_embedded_webserver_http_api_enabled(bool enabled,
                                                                                             ServicePtr service) {
  // No coroutine itself: it only builds the task. The flag is captured by value since the lambda
  // can run after this function has returned.
  return change_and_apply(std::move(service), [enabled](EmbeddedWebserverSettings& s) { s.httpApiEnabled = enabled; });
}

runtime::Task<Result<EmbeddedWebserverChangedEvent>> set_embedded_webserver_mcp_enabled(bool enabled,
                                                                                        ServicePtr service) {
  return change_and_apply(std::move(service), [enabled](EmbeddedWebserverSettings& s) { s.mcpEnabled = enabled; });
}

runtime::Task<Result<EmbeddedWebserverChangedEvent>> set_embedded_webserver_port(EmbeddedWebserverPortParams params,
                                                                                 ServicePtr service) {
  return change_and_apply(std::move(service), [params](EmbeddedWebserverSettings& s) { s.port = params; });
}

runtime::Task<Result<EmbeddedWebserverApiSecretParams>> get_embedded_webserver_api_secret(ServicePtr service) {
  // Read through the service, unlike the other getters here, and able to fail; the failure is
  // passed on to the caller.
  CO_TRY(std::string secret, co_await service->get_embedded_webserver_api_secret());
  co_return EmbeddedWebserverApiSecretParams{std::move(secret)};
}

runtime::Task<Result<void>> set_embedded_webserver_api_secret(EmbeddedWebserverApiSecretParams params,
                                                              ServicePtr service) {
  // The store keeps every secret it writes out of analytics.
  CO_TRY_VOID(co_await service->storage().set_embedded_webserver_api_secret(std::move(params.secret)));
  co_return Result<void>{};
}

runtime::Task<Result<bool>> get_embedded_webserver_http_api_show_popover_enabled(ServicePtr service) {
  co_return co_await service->storage().get(settings::embedded_webserver_http_api_show_popover_enabled);
}

runtime::Task<Result<bool>> set_embedded_webserver_http_api_show_popover_enabled(bool enabled, ServicePtr service) {
  return store_flag(std::move(service), settings::embedded_webserver_http_api_show_popover_enabled, enabled);
}

runtime::Task<Result<bool>> get_embedded_webserver_mcp_show_popover_enabled(ServicePtr service) {
  co_return co_await service->storage().get(settings::embedded_webserver_mcp_show_popover_enabled);
}

runtime::Task<Result<bool>> set_embedded_webserver_mcp_show_popover_enabled(bool enabled, ServicePtr service) {
  return store_flag(std::move(service), settings::embedded_webserver_mcp_show_popover_enabled, enabled);
}

}  // namespace commands
}  // namespace quenlo::features::usersettings
