#pragma once
// The debug_traces rows of the extensions database: a batch's insert and the
// form the web UI reads a row in.
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/engine/debug_traces/debug_trace.hpp"
#include "features/ext/sql/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::sql::debug_traces {

using DebugTraceEntity = engine::debug_traces::DebugTrace;

// Inserts the traces in one transaction; a trace whose id exists replaces
// the row's other columns. A failed insert rolls the whole batch back.
runtime::Task<Result<void>> upsert_traces(const Database& database,
                                          std::vector<engine::debug_traces::DebugTrace> traces);

// The largest id stored, none in an empty table.
runtime::Task<Result<std::optional<std::string>>> last_trace_id(const Database& database);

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
template <class = void>
auto describe(codec::of<Dto>) {
  return codec::record("Dto", codec::field("id", &Dto::id), codec::field("timestamp", &Dto::timestamp),
                       codec::field("job_id", &Dto::job_id), codec::field("input_file_path", &Dto::input_file_path),
                       codec::field("extension_name", &Dto::extension_name), codec::field("event", &Dto::event));
}

// A stored row for the web UI; fails with "debug-trace-entity-to-dto" when
// its event text does not read as one event.
Result<Dto> entity_to_dto(const DebugTraceEntity& entity);

}  // namespace quenlo::features::ext::sql::debug_traces
