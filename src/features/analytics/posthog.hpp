#pragma once
// From tracker events to analytics-service events: the common properties every
// event carries, the event names, and the exception form of panics, signal
// reports and error events.
#include <chrono>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/init/fwd.hpp"
#include "error/error.hpp"
#include "features/analytics/events/events.hpp"
#include "features/analytics/storage/fwd.hpp"
#include "runtime/task.hpp"
#include "service/posthog/posthog.hpp"

namespace quenlo::features::analytics::posthog {

using service::posthog::CommonProperties;

// Every ordinary event name starts with this; the default remote filter is
// built from the same text.
inline constexpr std::string_view kEventNamePrefix = "desktop.quenlo.";
// The language of every exception frame, and the function of a panic's frame.
inline constexpr std::string_view kFrameLang = "cpp";
inline constexpr std::string_view kPanicFrameFunction = "quenlo::runtime::panic";

// "device_id_" and 48 characters of A-Z, a-z, 0-9.
std::string make_device_id();

// Local time, six fractional digits, the numeric offset ("Z" at zero).
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// Milliseconds from the process start to `now`; 0 when `now` lies before it.
std::uint64_t runtime_millis_since_start(std::chrono::system_clock::time_point now);

// The stored device id (a new one is made and stored when it cannot be read),
// `now` as the timestamp, and the main window's state (hidden without a cell).
// Never fails; the result type is for the callers.
runtime::Task<Result<CommonProperties>> common_properties(std::shared_ptr<const storage::Storage> storage,
                                                          std::string lib, std::string version,
                                                          std::shared_ptr<const corvane::init::MainWindowStatusCell> window,
                                                          std::chrono::system_clock::time_point now);

// The name suffix of an ordinary event and whether it is a priority event;
// nothing for the three exception kinds.
struct NameAndPriority {
  std::string_view suffix;
  bool priority = false;
};
std::optional<NameAndPriority> ordinary_name(const events::Event& event);

// The mapping itself, given the common properties and the current Unix time
// in seconds (for the age of a signal report).
Result<std::unique_ptr<service::posthog::PosthogEvent>> map_event_with(const CommonProperties& common,
                                                                       events::Event event,
                                                                       std::uint64_t now_unix_seconds);

// A decimal text as an unsigned number of T's width: one leading "+" allowed,
// anything else (empty, a sign alone, "-", other characters, too large) is none.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quenlo::features::analytics::posthog
