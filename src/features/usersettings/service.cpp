/*
 * Builds the settings service and forwards its calls to the members that do the work. Creation
 * gathers the store and the three shortcut states from the application, gives each member a handle
 * to the same store, and attaches the sleep observer last. The start-up operations are wrapped so
 * that a failure is reported under an id and not returned, which lets the caller run them one
 * after another.
 */
#include "features/usersettings/service.hpp"

#include <exception>
#include <utility>

#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings::service {

namespace {

runtime::Task<Result<std::string>> read_secret(storage::Storage store) {
  CO_TRY(std::optional<EmbeddedWebserverApiSecretParams> stored,
         co_await store.read(settings::embedded_webserver_api_secret));
  // A successful read may still hold nothing, and that case becomes an error here, so a caller
  // never receives an empty result in place of an absent secret.
  if (!stored) co_return fail("store-get-embedded-webserver-api-secret");
  co_return std::move(stored->secret);
}

// Reports a failure of `operation` under `id`.
runtime::Task<void> report_failure(shell::App& app, std::string id, runtime::Task<Result<void>> operation) {
  // The id is taken by value because it has to last until the operation ends, while the
  // application is only referenced and must outlive the task.
  if (Result<void> done = co_await std::move(operation); !done) app.report_error(id, done.error());
}

runtime::Task<Result<void>> evaluate_stored(prevent_app_sleep::Service member) {
  const bool enabled = co_await prevent_app_sleep::get_enabled(member);
  co_return co_await prevent_app_sleep::evaluate(member, enabled);
}

}  // namespace

Service::Service(shell::App& app, storage::Storage storage, show_main_window_shortcut::Service show_main_window,
                 show_popover_shortcut::Service show_popover,
                 toggle_main_window_always_on_top_shortcut::Service toggle_always_on_top)
    : app_(&app),
      storage_(storage),
      launch_at_login_app_(&app),
      main_window_always_on_top_{&app, storage},
      prevent_app_sleep_{&app, storage, std::make_shared<prevent_app_sleep::Runtime>()},
      show_main_window_shortcut_(std::move(show_main_window)),
      show_popover_shortcut_(std::move(show_popover)),
      toggle_main_window_always_on_top_shortcut_(std::move(toggle_always_on_top)) {}

std::shared_ptr<Service> Service::create(shell::App& app) {
  const storage::Storage store = *storage::Storage::managed(app);
  // Looked up in this order; each member shares the registered cell.
  auto popover = app.state().get<show_popover_shortcut::RuntimeState>();
  auto main_window = app.state().get<show_main_window_shortcut::RuntimeState>();
  auto always_on_top = app.state().get<toggle_main_window_always_on_top_shortcut::RuntimeState>();
  auto lock = [] { return std::make_shared<runtime::AsyncMutex>(); };
  // The constructor is private, so std::make_shared could not call it and the object is created
  // with new inside this member. Each shortcut gets a lock of its own, so a set of one does not
  // wait for a set of another.
  auto service = std::shared_ptr<Service>(new Service(app, store, {&app, store, *main_window, lock()},
                                                      {&app, store, *popover, lock()},
                                                      {&app, store, *always_on_top, lock()}));
  // Registered here, not from a task: no combined state emitted after the
  // service exists goes unheard.
  prevent_app_sleep::listen_media_state(service->prevent_app_sleep_);
  return service;
}

std::shared_ptr<Service> Service::try_managed(const shell::App& app) { return app.state().try_get<Service>(); }

runtime::Task<Result<std::string>> Service::get_embedded_webserver_api_secret() const {
  // The store is handed over by value, so this task works on its own copy of the handle and not on
  // the service's member.
  return read_secret(storage_);
}

runtime::Task<bool> Service::get_main_window_always_on_top_enabled() const {
  return main_window_always_on_top::get_enabled(main_window_always_on_top_);
}

runtime::Task<Result<bool>> Service::set_main_window_always_on_top_enabled(bool enabled) const {
  return main_window_always_on_top::set_enabled(main_window_always_on_top_, enabled);
}

runtime::Task<bool> Service::get_prevent_app_sleep_enabled() const {
  return prevent_app_sleep::get_enabled(prevent_app_sleep_);
}

runtime::Task<bool> Service::get_enable_watch_directories() const {
  return storage_.get(settings::enable_watch_directories);
}

runtime::Task<std::vector<std::string>> Service::get_watch_directories() const {
  return storage_.get(settings::watch_directories);
}

// A coroutine that uses the service again after each wait, so the service has to stay alive until
// the task ends.
runtime::Task<Result<void>> Service::emit_watch_directories_changed() const {
  WatchDirectoriesChangedEvent event;
  // Both reads fall back instead of failing, so an unreadable store is announced as false with an
  // empty list.
  event.enabled = co_await get_enable_watch_directories();
  event.directories = co_await get_watch_directories();
  std::string payload;
  try {
    // The encoder reports trouble by throwing. The exception is turned into an error result here,
    // before anything is emitted, so a failed encoding sends no event.
    payload = codec::to_json_text(event);
  } catch (const std::exception& e) {
    co_return fail(Error::msg(e.what()).context("usersettings-changed-emit watch-directories"));
  }
  // Windows get it now, in-process listeners each on their own thread.
  app_->emit(kWatchDirectoriesChangedEvent, shell::JsonText(std::move(payload)));
  co_return Result<void>{};
}

runtime::Task<void> Service::init_main_window_always_on_top() const {
  // Not a coroutine itself: it passes the operation's task to report_failure, which awaits it and
  // drops a success silently.
  return report_failure(*app_, "main-window-always-on-top-init-error",
                        main_window_always_on_top::apply_stored(main_window_always_on_top_));
}

runtime::Task<void> Service::init_prevent_app_sleep() const {
  // Evaluates the stored setting against the queue's activity at this moment, so work already
  // under way is covered without waiting for the next event.
  return report_failure(*app_, "prevent-app-sleep-init-error", evaluate_stored(prevent_app_sleep_));
}

}  // namespace quenlo::features::usersettings::service
