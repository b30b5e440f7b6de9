/*
 * Posts a desktop notification when a media batch completes and keeps the mode that decides
 * whether to. Combined state events go from the listener through on_combined_state and update to
 * update_at, which checks the phase step, the mode and the notification server in that order
 * before it posts. The set_mode command uses the same server query to decide what may be stored,
 * and emits an event when the effective mode changes. The last phase seen is shared state behind a
 * mutex, and the Poster interface separates this logic from the desktop's notifier.
 */
#include "features/medianotifications/medianotifications.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include "features/l10n/localiser.hpp"
#include "features/mf/handler.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/settings.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::medianotifications {

namespace {

namespace ps = mf::processing_status;

constexpr std::string_view kTitleId = "media_notifications_completion_title";
constexpr std::string_view kBodyId = "media_notifications_completion_body";

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0; the cast alone would turn the negative count into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

class DesktopPoster final : public Poster {
 public:
  explicit DesktopPoster(platform::Notifier notifier) : notifier_(notifier) {}

  // An answer without a server name means false, not an error; only a failed query is an error.
  runtime::Task<Result<bool>> allowed() const override {
    CO_TRY(std::optional<std::string> server, co_await notifier_.server_name());
    co_return server.has_value();
  }
  runtime::Task<Result<void>> post(platform::Notification notification) const override {
    CO_TRY(std::uint32_t id, co_await notifier_.notify(std::move(notification)));
    // The id the server gives is dropped, so a posted notification is not updated or closed later
    // from here.
    static_cast<void>(id);
    co_return Result<void>{};
  }

 private:
  platform::Notifier notifier_;
};

// The settings query: whether a server answers, under the query's own context.
runtime::Task<Result<bool>> query_allowed(const Poster& poster) {
  CO_TRY_CTX(bool allowed, co_await poster.allowed(), "completion-notification-macos-settings");
  co_return allowed;
}

struct Texts {
  std::string title;
  std::string body;
};

Texts completion_texts(const shell::App& app, const ps::Completed& completed) {
  // The counts are passed as numbers rather than text, so a message can choose its wording by
  // them.
  const double done = static_cast<double>(completed.filesCountCompleted);
  const double failed = static_cast<double>(completed.filesCountFailed);
  const auto localiser = l10n::Localiser::try_managed(app);
  // Without a localiser the message ids themselves become the texts, and the notification still
  // goes out.
  if (!localiser) return {std::string(kTitleId), std::string(kBodyId)};
  const l10n::FluentArgs title_args{{"failed", failed}};
  const l10n::FluentArgs body_args{{"completed", done}, {"failed", failed}};
  return {localiser->get_with_args(kTitleId, title_args), localiser->get_with_args(kBodyId, body_args)};
}

Result<shell::JsonText> changed_payload(CompletionNotificationMode mode) {
  // An exception from the JSON encoding becomes a failed Result, which the coroutines here pass on
  // like other errors.
  try {
    return shell::JsonText(codec::to_json_text(NotificationsOnCompleteChangedEvent{.mode = mode}));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The mode to store for a request: what the server's presence allows.
runtime::Task<Result<CompletionNotificationMode>> allowed_mode(const Handler& handler,
                                                               CompletionNotificationMode requested) {
  // Turning notifications off needs no server, so it works even when the query would fail. Other
  // modes are stored as Never when no server answers.
  if (requested == CompletionNotificationMode::Never) co_return CompletionNotificationMode::Never;
  CO_TRY(bool allowed, co_await query_allowed(handler.poster()));
  co_return allowed ? requested : CompletionNotificationMode::Never;
}

// Wraps the plain registration call in a coroutine so that install can hand it to spawn.
runtime::Task<void> listen_task(shell::App& app, std::shared_ptr<Handler> handler) {
  listen_combined_state(app, std::move(handler));
  co_return;
}

}  // namespace

Phase phase_of(const mf::MediaFilesProcessingStatus& state) {
  if (std::holds_alternative<ps::Idle>(state.value)) return Phase::Idle;
  // Completed counts only once allSharedValues is set; until then the batch is still treated as
  // processing, which delays the notification to that later state.
  if (const auto* completed = std::get_if<ps::Completed>(&state.value))
    return completed->allSharedValues ? Phase::Completed : Phase::Processing;
  return Phase::Processing;
}

bool worth_notifying(CompletionNotificationMode mode, const ps::Completed& completed, std::uint64_t now) {
  switch (mode) {
    case CompletionNotificationMode::Never:
      return false;
    case CompletionNotificationMode::Always:
      return true;
    case CompletionNotificationMode::AfterFiveSeconds: {
      // A batch without a finish time is measured up to now.
      const std::uint64_t finish = completed.timestampFinish.value_or(now);
      // Start 1000 and finish 7000 give 6000. A finish of 900 gives 0, where the unsigned
      // subtraction would wrap to a huge duration and pass the test below.
      const std::uint64_t lasted = finish > completed.timestampStart ? finish - completed.timestampStart : 0;
      return lasted >= kLongBatchMs;
    }
  }
  // Reached only by a value outside the enumerators; nothing is posted for it.
  return false;
}

// The request id hint ends in `now`, so notifications made at different milliseconds carry
// different ids.
platform::Notification completion_notification(std::string title, std::string body, std::uint64_t now) {
  return {.app_name = std::string(kAppName),
          .summary = std::move(title),
          .body = std::move(body),
          .hints = {{"desktop-entry", std::string(kDesktopEntry)},
                    {"x-quenlo-thread", std::string(kThreadIdentifier)},
                    {"x-quenlo-request-id", std::string(kRequestIdPrefix) + std::to_string(now)}}};
}

std::shared_ptr<const Poster> desktop_poster(platform::Notifier notifier) {
  return std::make_shared<DesktopPoster>(notifier);
}

// The observed phase sits behind a shared pointer: copies of a handler see the same phase, and the
// const observe can still update it.
Handler::Handler(shell::App& app, std::shared_ptr<const usersettings::storage::Storage> settings,
                 std::shared_ptr<const Poster> poster)
    : app_(&app), settings_(std::move(settings)), poster_(std::move(poster)), observed_(std::make_shared<Observed>()) {}

std::shared_ptr<Handler> Handler::managed(const shell::App& app) { return app.state().get<Handler>(); }

runtime::Task<CompletionNotificationMode> Handler::get_mode() const {
  Result<std::optional<CompletionNotificationMode>> stored =
      co_await settings_->table().get<CompletionNotificationMode>(std::string(kModeKey));
  // Two layers are checked: the read must have worked and a value must be there. A missing mode
  // and an unreadable one both go on to the older flag.
  if (stored && *stored) co_return **stored;
  ignore_error(stored, "an unreadable mode falls back to the older flag");
  const bool enabled = co_await settings_->get(usersettings::settings::notifications_on_complete_enabled);
  co_return enabled ? CompletionNotificationMode::Always : CompletionNotificationMode::Never;
}

runtime::Task<Result<void>> Handler::store_mode(CompletionNotificationMode mode) const {
  // The mode is written before the legacy key is removed, so a failed write leaves the older
  // setting in place for get_mode to fall back on.
  CO_TRY_VOID(co_await settings_->table().set(std::string(kModeKey), mode));
  CO_TRY_VOID(co_await settings_->table().remove(std::string(kLegacyEnabledKey)));
  co_return Result<void>{};
}

bool Handler::observe(Phase phase) const {
  std::lock_guard lock(observed_->mutex);
  // Reading the old phase and storing the new one happen under one lock, so two updates cannot
  // both claim the same completion. Processing, Completed, Completed returns true only for the
  // first Completed.
  const Phase before = std::exchange(observed_->phase, phase);
  return before == Phase::Processing && phase == Phase::Completed;
}

void listen_combined_state(shell::App& app, std::shared_ptr<Handler> handler) {
  app.listen(std::string(mf::kCombinedStateAllEvent),
             [handler = std::move(handler)](const shell::Event& event) { on_combined_state(handler, event.text.str()); });
}

void on_combined_state(const std::shared_ptr<Handler>& handler, std::string_view payload) {
  std::optional<mf::MediaFilesProcessingStatus> state =
      mf::read_combined_state(handler->app(), payload, "completion-notification-parse-error");
  // Without a parsed state the event ends here and the observed phase stays as it was.
  if (!state) return;
  handler->app().spawn(update(handler, std::move(*state)));
}

runtime::Task<void> update(std::shared_ptr<Handler> handler, mf::MediaFilesProcessingStatus state) {
  // The time is read once and passed along, so the duration test and the request id use the same
  // value, and update_at can be run with a chosen time.
  Result<void> done = co_await update_at(handler, std::move(state), now_ms());
  if (!done) handler->app().report_error("completion-notification-update-error", done.error());
}

runtime::Task<Result<void>> update_at(std::shared_ptr<Handler> handler, mf::MediaFilesProcessingStatus state,
                                      std::uint64_t now) {
  // Must come first: the phase is recorded for every state, even when the mode then rules out a
  // notification.
  if (!handler->observe(phase_of(state))) co_return Result<void>{};
  // std::get cannot throw here: observe returned true, so phase_of gave Completed, which it does
  // only for this alternative.
  const ps::Completed completed = std::get<ps::Completed>(state.value);
  const CompletionNotificationMode mode = co_await handler->get_mode();
  if (!worth_notifying(mode, completed, now)) co_return Result<void>{};
  Texts texts = completion_texts(handler->app(), completed);
  platform::Notification notification = completion_notification(std::move(texts.title), std::move(texts.body), now);
  // A failed query ends the update with an error and no post, unlike a query that finds no server,
  // which takes the branch below.
  CO_TRY(bool allowed, co_await query_allowed(handler->poster()));
  if (!allowed) {
    // Nobody owns the name: the same call, unchecked, for a server the bus may start.
    Result<void> posted = co_await handler->poster().post(std::move(notification));
    ignore_error(posted, "the fallback's outcome is not checked");
    co_return Result<void>{};
  }
  CO_TRY_VOID_CTX(co_await handler->poster().post(std::move(notification)), "completion-notification-macos-show");
  co_return Result<void>{};
}

namespace commands {

runtime::Task<Result<CompletionNotificationMode>> get_mode(std::shared_ptr<Handler> handler) {
  co_return co_await handler->get_mode();
}

runtime::Task<Result<CompletionNotificationMode>> set_mode(CompletionNotificationMode mode,
                                                           std::shared_ptr<usersettings::service::Service> service) {
  co_return co_await set_mode_with(mode, Handler::managed(service->app()));
}

runtime::Task<Result<CompletionNotificationMode>> set_mode_with(CompletionNotificationMode mode,
                                                                std::shared_ptr<Handler> handler) {
  // Read before store_mode, which would otherwise hide the old value from the comparison below.
  const CompletionNotificationMode before = co_await handler->get_mode();
  CO_TRY(CompletionNotificationMode stored, co_await allowed_mode(*handler, mode));
  CO_TRY_VOID(co_await handler->store_mode(stored));
  // Compares what was stored, not what was asked for. With no server, asking for Always while the
  // mode is Never stores Never again and emits nothing.
  if (stored != before) {
    // The mode is already stored at this point: a payload failure makes the command fail but does
    // not put the old mode back.
    CO_TRY_CTX(shell::JsonText payload, changed_payload(stored),
               "usersettings-notifications-mode-changed-emit " + std::string(kModeChangedEvent));
    handler->app().emit(kModeChangedEvent, payload);
  }
  // The caller gets the mode in effect, which may be Never although another was requested.
  co_return stored;
}

}  // namespace commands

void install(const corvane::install::Setup& setup) {
  shell::App& app = setup.app;
  auto handler =
      std::make_shared<Handler>(app, usersettings::storage::Storage::managed(app), desktop_poster(platform::Notifier()));
  // The listener gets its own copy of the pointer before the next line moves the handler into the
  // app's managed state, where Handler::managed finds it.
  app.spawn(listen_task(app, handler));
  app.manage(std::move(handler));
}

}  // namespace quenlo::features::medianotifications
