#pragma once
// Debug traces: one record per notable step of a job, as a debug_traces row
// of the extensions database holds it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "service/sql/fwd.hpp"

// (Inside this namespace `Result` names the REPL outcome; fallible functions
// spell out quenlo::Result.)
namespace quenlo::features::ext::engine::debug_traces {

inline constexpr std::string_view kIdPrefix = "debug_trace";
inline constexpr std::size_t kIdDigits = 8;

// One trace, as stored in a debug_traces row.
struct DebugTrace {
  // "debug_trace_" and 8 letters and digits, in creation order (trace_ids.hpp).
  std::string id;
  // Local time of creation, "%Y-%m-%d %H:%M:%S.mmm".
  std::string timestamp;
  std::string job_id;
  std::string input_file_path;
  std::optional<std::string> extension_name;
  // The event's compact JSON text.
  std::string event;

  // A new trace of `event`, stamped now. Fails with "debug-trace-new" should
  // the event not be written.
  static quenlo::Result<DebugTrace> make(std::string input_file_path, std::string job_id,
                                         std::optional<std::string> extension_name, InnerEvent event);
  // A stored row, every column read as text by its name.
  static quenlo::Result<DebugTrace> from_row(const service::sql::Row& row);

  bool operator==(const DebugTrace&) const = default;
};

// A new trace id, after every one drawn before in this process.
std::string new_trace_id();
// `time` in the machine's local time zone, milliseconds rounded down.
std::string format_timestamp(std::chrono::system_clock::time_point time);

}  // namespace quenlo::features::ext::engine::debug_traces
