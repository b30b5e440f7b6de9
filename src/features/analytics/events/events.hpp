#pragma once
// The analytics event: one tagged union for every usage and error report. The
// tag is "_type"; objects are written with their keys sorted.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/analytics/events/media_payloads.hpp"
#include "stacktrace_parser/core.hpp"

namespace quenlo::features::analytics::events {

using i128 = __int128;

enum class WindowEventType : std::uint8_t { Destroyed, FocusGained, FocusLost };

struct AppLaunch {};
struct AppClose {};

struct StartupCheckpoints {
  std::map<std::string, i128> checkpoints;
};

struct PanicHook {
  std::string message;
  std::string location_file;
  std::string location_line;
  std::string location_column;
  std::string thread_name;
};

struct SignalRecovery {
  std::string signal_info_raw;
  std::optional<std::string> signal_value;
  std::optional<std::string> signal_timestamp;
  std::optional<std::string> signal_recovery_error;
};

struct NonFatalError {
  std::string message;
  std::string thread_name;
  // The six members below carry the details of errors that the web UI reports.
  std::optional<std::string> errorMessage;  // NOLINT(readability-identifier-naming): its JSON name
  std::optional<std::string> error_message;
  std::optional<std::string> error_debug;
  std::optional<std::string> error_name;
  std::optional<std::string> error_stack;
  std::optional<std::vector<std::string>> error_stack_lines;
  std::vector<std::string> causes;
  std::optional<stacktrace_parser::Stacktrace> stacktrace;  // outermost frame first
  std::optional<nlohmann::json> payload;
};

struct DependenciesDownloadStart {};
struct DependenciesDownloadSuccess {
  i128 duration_millis = 0;
};
struct DependenciesValidationStart {};
struct DependenciesValidationSuccess {
  i128 duration_millis = 0;
};
struct BootstrapSuccess {
  i128 duration_millis = 0;
};
struct BootstrapError {
  std::string stage;
  i128 duration_millis = 0;
};

struct WindowEvent {
  std::string label;
  WindowEventType event_type = WindowEventType::Destroyed;
};

using EventKind = std::variant<AppLaunch, AppClose, StartupCheckpoints, PanicHook, SignalRecovery, NonFatalError,
                               DependenciesDownloadStart, DependenciesDownloadSuccess, DependenciesValidationStart,
                               DependenciesValidationSuccess, BootstrapSuccess, BootstrapError, MediaPresetsUpdate,
                               MediaFilesAdd, MediaFilesExecutionTrigger, MediaFilesExecutionFinish, WindowEvent>;

struct Event {
  EventKind kind;

  Event() = default;
  template <class V>
    requires std::is_constructible_v<EventKind, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, Event>)
  Event(V&& v) : kind(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  // The error event of a failed step: `id` names the step, the chain gives
  // the causes and, when one was recorded, the stack.
  static Event non_fatal_error(std::string_view id, const Error& error);
  static Event non_fatal_error_with_payload(std::string_view id, const Error& error, nlohmann::json payload);

  // The event's JSON object. Fails only for a 128-bit number outside the
  // 64-bit ranges ("number out of range").
  Result<nlohmann::json> to_json_value() const;
  // The same object as compact text, keys sorted (no range check).
  std::string to_json_text() const;
  // Reads one event from a JSON text holding it (white space around it allowed).
  static Result<Event> deserialize_json(std::string_view text);
  // The variant's name, as the "_type" tag spells it.
  std::string_view variant_name() const;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&kind);
  }
};

// The calling thread's name; "_unknown" when it has none.
std::string current_thread_name();
// The display text of every layer of the chain, outermost first.
std::vector<std::string> error_chain_messages(const Error& error);
// The chain's recorded stack, parsed, outermost frame first; nothing when no
// stack was recorded or no frame could be read.
std::optional<std::vector<stacktrace_parser::Frame>> backtrace_frames(const Error& error);

// ---------------------------------------------------------------- codec forms

template <class = void>
auto describe(codec::of<WindowEventType>) {
  return codec::enumeration<WindowEventType>("destroyed", "focus_gained", "focus_lost").without_index();
}

Result<stacktrace_parser::Stacktrace> read_stacktrace(const codec::Input& in);
void write_stacktrace(codec::Writer& w, const stacktrace_parser::Stacktrace& s);

template <class = void>
auto describe(codec::of<StartupCheckpoints>) {
  return codec::record("StartupCheckpoints", codec::field("checkpoints", &StartupCheckpoints::checkpoints));
}
template <class = void>
auto describe(codec::of<PanicHook>) {
  return codec::record("PanicHook", codec::field("message", &PanicHook::message),
                       codec::field("location_file", &PanicHook::location_file),
                       codec::field("location_line", &PanicHook::location_line),
                       codec::field("location_column", &PanicHook::location_column),
                       codec::field("thread_name", &PanicHook::thread_name));
}
template <class = void>
auto describe(codec::of<SignalRecovery>) {
  return codec::record("SignalRecovery", codec::field("signal_info_raw", &SignalRecovery::signal_info_raw),
                       codec::field("signal_value", &SignalRecovery::signal_value),
                       codec::field("signal_timestamp", &SignalRecovery::signal_timestamp),
                       codec::field("signal_recovery_error", &SignalRecovery::signal_recovery_error));
}
template <class = void>
auto describe(codec::of<NonFatalError>) {
  return codec::record("NonFatalError", codec::field("message", &NonFatalError::message),
                       codec::field("thread_name", &NonFatalError::thread_name),
                       codec::field("errorMessage", &NonFatalError::errorMessage),
                       codec::field("error_message", &NonFatalError::error_message),
                       codec::field("error_debug", &NonFatalError::error_debug),
                       codec::field("error_name", &NonFatalError::error_name),
                       codec::field("error_stack", &NonFatalError::error_stack),
                       codec::field("error_stack_lines", &NonFatalError::error_stack_lines),
                       codec::field("causes", &NonFatalError::causes),
                       codec::field("stacktrace", &NonFatalError::stacktrace).with(read_stacktrace, write_stacktrace),
                       codec::field("payload", &NonFatalError::payload));
}
template <class = void>
auto describe(codec::of<DependenciesDownloadSuccess>) {
  return codec::record("DependenciesDownloadSuccess",
                       codec::field("duration_millis", &DependenciesDownloadSuccess::duration_millis));
}
template <class = void>
auto describe(codec::of<DependenciesValidationSuccess>) {
  return codec::record("DependenciesValidationSuccess",
                       codec::field("duration_millis", &DependenciesValidationSuccess::duration_millis));
}
template <class = void>
auto describe(codec::of<BootstrapSuccess>) {
  return codec::record("BootstrapSuccess", codec::field("duration_millis", &BootstrapSuccess::duration_millis));
}
template <class = void>
auto describe(codec::of<BootstrapError>) {
  return codec::record("BootstrapError", codec::field("stage", &BootstrapError::stage),
                       codec::field("duration_millis", &BootstrapError::duration_millis));
}
template <class = void>
auto describe(codec::of<WindowEvent>) {
  return codec::record("WindowEvent", codec::field("label", &WindowEvent::label),
                       codec::field("event_type", &WindowEvent::event_type));
}
template <class = void>
auto describe(codec::of<EventKind>) {
  using codec::variant;
  return codec::tagged(
      "_type", "Event", variant<AppLaunch>("AppLaunch"), variant<AppClose>("AppClose"),
      variant<StartupCheckpoints>("StartupCheckpoints"), variant<PanicHook>("PanicHook"),
      variant<SignalRecovery>("SignalRecovery"), variant<NonFatalError>("NonFatalError"),
      variant<DependenciesDownloadStart>("DependenciesDownloadStart"),
      variant<DependenciesDownloadSuccess>("DependenciesDownloadSuccess"),
      variant<DependenciesValidationStart>("DependenciesValidationStart"),
      variant<DependenciesValidationSuccess>("DependenciesValidationSuccess"),
      variant<BootstrapSuccess>("BootstrapSuccess"), variant<BootstrapError>("BootstrapError"),
      variant<MediaPresetsUpdate>("MediaPresetsUpdate"), variant<MediaFilesAdd>("MediaFilesAdd"),
      variant<MediaFilesExecutionTrigger>("MediaFilesExecutionTrigger"),
      variant<MediaFilesExecutionFinish>("MediaFilesExecutionFinish"), variant<WindowEvent>("WindowEvent"));
}

}  // namespace quenlo::features::analytics::events
