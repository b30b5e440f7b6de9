#pragma once
// Tells the user that a batch of media files has finished: one desktop
// notification when the combined state of all files passes from processing
// to completed, as the chosen mode allows. The mode lives in the user
// settings and is read afresh for every batch and every command.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "corvane/install/setup.hpp"
#include "error/error.hpp"
#include "features/mf/status.hpp"
#include "features/usersettings/fwd.hpp"
#include "platform/notifier.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::usersettings::service {
class Service;
}  // namespace quenlo::features::usersettings::service

namespace quenlo::features::medianotifications {

enum class CompletionNotificationMode : std::uint8_t { Never = 0, Always = 1, AfterFiveSeconds = 2 };

// The name, or {"name": null}; never an index.
template <class = void>
auto describe(codec::of<CompletionNotificationMode>) {
  return codec::enumeration<CompletionNotificationMode>("never", "always", "afterFiveSeconds").without_index();
}

inline constexpr std::string_view kModeKey = "notifications_on_complete_mode";
inline constexpr std::string_view kLegacyEnabledKey = "notifications_on_complete_enabled";
inline constexpr std::string_view kModeChangedEvent = "usersettings-notifications-on-complete-changed";
inline constexpr std::string_view kAppName = "Quenlo";
inline constexpr std::string_view kDesktopEntry = "com.quenlo";
inline constexpr std::string_view kThreadIdentifier = "quenlo.processing-complete";
inline constexpr std::string_view kRequestIdPrefix = "completion-notification-";
// A batch shorter than this posts nothing in AfterFiveSeconds.
inline constexpr std::uint64_t kLongBatchMs = 5000;

struct NotificationsOnCompleteChangedEvent {
  CompletionNotificationMode mode = CompletionNotificationMode::Never;
};
template <class = void>
auto describe(codec::of<NotificationsOnCompleteChangedEvent>) {
  return codec::record("NotificationsOnCompleteChangedEvent",
                       codec::field("mode", &NotificationsOnCompleteChangedEvent::mode));
}

// The observed phase of the combined state.
enum class Phase : std::uint8_t { Idle = 0, Processing = 1, Completed = 2 };
// A completed state counts only once every file's values are in.
Phase phase_of(const mf::MediaFilesProcessingStatus& state);

// Whether a finished batch is worth a notification in `mode`: in
// AfterFiveSeconds it lasted at least five seconds, a missing finish being
// `now_ms` and a finish before the start a batch of no length.
bool worth_notifying(CompletionNotificationMode mode, const mf::processing_status::Completed& completed,
                     std::uint64_t now_ms);

// The notification of a finished batch.
platform::Notification completion_notification(std::string title, std::string body, std::uint64_t now_ms);

// The desktop's notification server, as the handler uses it.
class Poster {
 public:
  virtual ~Poster() = default;
  // Whether a server answers: false when nobody serves notifications; an
  // error when the question went unanswered.
  virtual runtime::Task<Result<bool>> allowed() const = 0;
  virtual runtime::Task<Result<void>> post(platform::Notification notification) const = 0;
};

// The desktop's server through platform::Notifier.
std::shared_ptr<const Poster> desktop_poster(platform::Notifier notifier = platform::Notifier());

// Copies share the observed phase.
class Handler {
 public:
  Handler(shell::App& app, std::shared_ptr<const usersettings::storage::Storage> settings,
          std::shared_ptr<const Poster> poster);

  // The registered handler; stops the process when there is none.
  static std::shared_ptr<Handler> managed(const shell::App& app);

  // The stored mode, else the older flag (true: Always), else Never.
  runtime::Task<CompletionNotificationMode> get_mode() const;
  // Stores the mode and drops the older flag.
  runtime::Task<Result<void>> store_mode(CompletionNotificationMode mode) const;

  // Records `phase` and answers whether it ends a batch whose processing
  // was seen: only a change from processing to completed does.
  bool observe(Phase phase) const;

  shell::App& app() const { return *app_; }
  const Poster& poster() const { return *poster_; }

 private:
  struct Observed {
    std::mutex mutex;
    Phase phase = Phase::Idle;  // guarded by mutex
  };
  shell::App* app_;
  std::shared_ptr<const usersettings::storage::Storage> settings_;
  std::shared_ptr<const Poster> poster_;
  std::shared_ptr<Observed> observed_;
};

// Registers the listener of the combined state for the life of the app.
void listen_combined_state(shell::App& app, std::shared_ptr<Handler> handler);
// One event's payload: ignored when empty, reported when it does not parse,
// else handed to `update` on a task of its own.
void on_combined_state(const std::shared_ptr<Handler>& handler, std::string_view payload);
// Posts the notification that the state calls for, if any; failures are reported.
runtime::Task<void> update(std::shared_ptr<Handler> handler, mf::MediaFilesProcessingStatus state);
// As update, at `now_ms`: a failure is returned.
runtime::Task<Result<void>> update_at(std::shared_ptr<Handler> handler, mf::MediaFilesProcessingStatus state,
                                      std::uint64_t now_ms);

namespace commands {
runtime::Task<Result<CompletionNotificationMode>> get_mode(std::shared_ptr<Handler> handler);
runtime::Task<Result<CompletionNotificationMode>> set_mode(CompletionNotificationMode mode,
                                                           std::shared_ptr<usersettings::service::Service> service);
// As set_mode, on a handler of the caller's.
runtime::Task<Result<CompletionNotificationMode>> set_mode_with(CompletionNotificationMode mode,
                                                                std::shared_ptr<Handler> handler);
}  // namespace commands

// Builds the handler on the desktop's server, starts its listener and registers it.
void install(const corvane::install::Setup& setup);

}  // namespace quenlo::features::medianotifications
