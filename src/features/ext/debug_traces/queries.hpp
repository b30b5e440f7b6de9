#pragma once
// The read side of the traces and of the jobs history: what the debug-traces
// window and the settings window's history page ask the extensions database.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/debug_traces/debug_trace.hpp"
#include "features/ext/sql/database.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::sql {

inline auto describe(codec::of<JobEntity>) {
  return codec::record(
      "JobEntity", codec::field("id", &JobEntity::id), codec::field("time_started", &JobEntity::time_started),
      codec::field("time_finished", &JobEntity::time_finished), codec::field("status", &JobEntity::status),
      codec::field("error_details", &JobEntity::error_details),
      codec::field("extension_name", &JobEntity::extension_name), codec::field("media_type", &JobEntity::media_type),
      codec::field("input_file_path", &JobEntity::input_file_path),
      codec::field("input_file_size_bytes", &JobEntity::input_file_size_bytes),
      codec::field("output_file_path", &JobEntity::output_file_path),
      codec::field("output_file_size_bytes", &JobEntity::output_file_size_bytes),
      codec::field("media_presets_global", &JobEntity::media_presets_global),
      codec::field("media_presets_override", &JobEntity::media_presets_override));
}

namespace debug_traces {

inline auto describe(codec::of<JobInfo>) {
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

}  // namespace debug_traces

namespace jobs_history {

// The distinct extension names of the history, in byte order.
runtime::Task<Result<std::vector<std::string>>> get_extension_names(const Database& database);

// One page of rows, latest start first; a negative limit means no limit.
// None as the name means every extension. Fails with "jobs-history-get-paginated".
runtime::Task<Result<std::vector<JobEntity>>> get_paginated(const Database& database,
                                                            std::optional<std::string> extension_name,
                                                            std::int64_t offset, std::int64_t limit);
// The rows of that name (of all, for none). Fails with "jobs-history-get-total-count".
runtime::Task<Result<std::int64_t>> get_total_count(const Database& database,
                                                    std::optional<std::string> extension_name);

}  // namespace jobs_history

}  // namespace quenlo::features::ext::sql
