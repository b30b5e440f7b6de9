#pragma once
// The read side of the traces: what the debug-traces window asks the
// extensions database.
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/sql/database.hpp"
#include "features/ext/sql/debug_traces/store.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::sql::debug_traces {

template <class = void>
auto describe(codec::of<JobInfo>) {
  return codec::record("JobInfo", codec::field("job_id", &JobInfo::job_id),
                       codec::field("input_file_path", &JobInfo::input_file_path),
                       codec::field("min_timestamp", &JobInfo::min_timestamp));
}

// Every job with traces, the one whose first trace is newest first, once the
// traces queued before the call are stored.
runtime::Task<Result<std::vector<JobInfo>>> get_job_ids(const Database& database);

// Trimmed entries, the empty ones dropped, the order kept; none gives none.
std::vector<std::string> normalize_filters(const std::optional<std::vector<std::string>>& filters);

// The job's traces in (timestamp, id) order: those after the position when
// one is given, and, when a filter list is not empty, those whose event type
// starts with a type filter (ASCII case ignored) or console logs of exactly
// a listed level, once the traces queued before the call are stored. Fails
// with the failing step's context.
runtime::Task<Result<std::vector<DebugTraceEntity>>> get_for_job(const Database& database, std::string job_id,
                                                                 std::vector<std::string> type_filters,
                                                                 std::vector<std::string> level_filters,
                                                                 std::optional<std::string> after_timestamp,
                                                                 std::optional<std::string> after_id);

}  // namespace quenlo::features::ext::sql::debug_traces
