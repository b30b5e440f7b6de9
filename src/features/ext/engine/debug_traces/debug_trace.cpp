/*
 * Makes debug traces and reads them back from stored rows. A new trace gets an id, the current
 * local time and its event as JSON text, and from_row fills the same six fields by column name.
 * The event stays text when a row is read, so malformed JSON in it does not show up here.
 */
#include "features/ext/engine/debug_traces/debug_trace.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <utility>

#include "service/sql/row.hpp"
#include "features/ext/engine/debug_traces/trace_ids.hpp"

namespace quenlo::features::ext::engine::debug_traces {

std::string new_trace_id() { return trace_ids().next(); }

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor also rounds down before the epoch: -0.25 s becomes second -1 and 750 ms, where a
  // truncating cast would leave -250 ms.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - seconds).count();  // rounded down: time - seconds >= 0
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  // Without a local calendar time the text is the epoch seconds and milliseconds, such as
  // "12.005".
  if (!::localtime_r(&t, &local)) return fmt::format("{}.{:03}", t, millis);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", std::string_view(text, n), millis);
}

quenlo::Result<DebugTrace> DebugTrace::make(std::string input_file_path, std::string job_id,
                                            std::optional<std::string> extension_name, InnerEvent event) {
  DebugTrace trace;
  trace.id = new_trace_id();
  trace.timestamp = format_timestamp(std::chrono::system_clock::now());
  // The event writer cannot fail; an exception (memory) is the one way out.
  try {
    // The field is still empty, so it receives exactly this event's text.
    event.to_json_text(trace.event);
  } catch (const std::exception& e) {
    return std::unexpected(Error::msg(e.what()).context("debug-trace-new"));
  }
  trace.job_id = std::move(job_id);
  trace.input_file_path = std::move(input_file_path);
  trace.extension_name = std::move(extension_name);
  return trace;
}

quenlo::Result<DebugTrace> DebugTrace::from_row(const service::sql::Row& row) {
  DebugTrace trace;
  // The first column that fails to read ends the call with its error, so no partly filled trace is
  // returned.
  trace.id = TRY(row.get<std::string>("id"));
  trace.timestamp = TRY(row.get<std::string>("timestamp"));
  trace.job_id = TRY(row.get<std::string>("job_id"));
  trace.input_file_path = TRY(row.get<std::string>("input_file_path"));
  trace.extension_name = TRY(row.get<std::optional<std::string>>("extension_name"));
  trace.event = TRY(row.get<std::string>("event"));
  return trace;
}

}  // namespace quenlo::features::ext::engine::debug_traces
