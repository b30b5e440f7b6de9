#pragma once
// Debug traces: one record per notable step of a job, stored batch by batch
// in the extensions database, with one "ext-debug-traces" event to the web UI
// per stored batch.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "features/media/trace_events.hpp"
#include "runtime/task.hpp"

namespace quenlo::service::sql {
class Row;
}
namespace quenlo::shell {
class App;
}
namespace quenlo::features::ext::sql {
class Database;
}

// (Inside this namespace `Result` names the REPL outcome; fallible functions
// spell out quenlo::Result.)
namespace quenlo::features::ext::engine::debug_traces {

inline constexpr std::string_view kIdPrefix = "debug_trace";
inline constexpr std::size_t kIdRandomLength = 8;
// The web UI event sent after a batch was stored.
inline constexpr std::string_view kInsertedEventName = "ext-debug-traces";

// One trace, as stored in a debug_traces row.
struct DebugTrace {
  // "debug_trace_" and 8 random letters and digits.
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

// A new trace id.
std::string new_trace_id();
// `time` in the machine's local time zone, milliseconds rounded down.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The payload of "ext-debug-traces".
struct DebugTraceInsertedEvent {
  std::string job_id;
};
inline auto describe(codec::of<DebugTraceInsertedEvent>) {
  return codec::record("DebugTraceInsertedEvent", codec::field("job_id", &DebugTraceInsertedEvent::job_id));
}

// Every database has one trace writer: traces queue up in arrival order and
// the writer stores what has queued up in one transaction, so that a burst of
// traces costs one commit instead of one each.
//
// An entry that holds an error is reported at once
// ("ext-engine-upsert-traces-error-create") and skipped. A failed store is
// reported once ("ext-engine-upsert-traces-error-upsert") and nothing of that
// transaction is kept. After a commit, each queued batch sends one
// "ext-debug-traces" event naming the job of its first trace, once per job and
// commit. The traces of one batch stay together in one transaction.

// Queues the traces and returns at once; for traces nobody waits for.
void queue_traces(const sql::Database& database, shell::App& app, std::vector<quenlo::Result<DebugTrace>> traces);

// Returns once every trace queued before the call was stored (or its failure
// reported): what a reader that must see them awaits first.
runtime::Task<void> flush_traces(const sql::Database& database);

// Queues the traces and waits until they are stored (or their failure
// reported). Never fails; the caller awaits it and goes on.
runtime::Task<void> upsert_traces(const sql::Database& database, shell::App& app,
                                  const std::vector<quenlo::Result<DebugTrace>>& traces);

}  // namespace quenlo::features::ext::engine::debug_traces

namespace quenlo::features::ext::sql::debug_traces {

using DebugTraceEntity = engine::debug_traces::DebugTrace;

// Inserts the traces in one transaction; a trace whose id exists replaces
// the row's other columns. A failed insert rolls the whole batch back.
runtime::Task<Result<void>> upsert_traces(const Database& database,
                                          std::vector<engine::debug_traces::DebugTrace> traces);

// A trace as the web UI receives it: the event as an object, not as text.
struct Dto {
  std::string id;
  std::string timestamp;
  std::string job_id;
  std::string input_file_path;
  std::optional<std::string> extension_name;
  engine::debug_traces::InnerEvent event;
  bool operator==(const Dto&) const = default;
};
inline auto describe(codec::of<Dto>) {
  return codec::record("Dto", codec::field("id", &Dto::id), codec::field("timestamp", &Dto::timestamp),
                       codec::field("job_id", &Dto::job_id), codec::field("input_file_path", &Dto::input_file_path),
                       codec::field("extension_name", &Dto::extension_name), codec::field("event", &Dto::event));
}

// A stored row for the web UI; fails with "debug-trace-entity-to-dto" when
// its event text does not read as one event.
Result<Dto> entity_to_dto(const DebugTraceEntity& entity);

}  // namespace quenlo::features::ext::sql::debug_traces
