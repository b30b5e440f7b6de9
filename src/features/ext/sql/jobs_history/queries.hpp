#pragma once
// The read side of the jobs history: what the settings window's history page
// asks the extensions database.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/sql/database.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::sql {

template <class = void>
auto describe(codec::of<JobEntity>) {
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

}  // namespace quenlo::features::ext::sql

namespace quenlo::features::ext::sql::jobs_history {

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

}  // namespace quenlo::features::ext::sql::jobs_history
