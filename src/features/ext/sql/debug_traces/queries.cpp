/*
 * Reads stored debug traces back: one query lists the jobs that have traces, another returns a
 * single job's traces, filtered and from a given position on. Both flush the trace writer first,
 * then wait for the database's pool, run one SELECT and turn its rows into entities. The flush has
 * to come before the query, because a trace still in the queue is in no table yet.
 * normalize_filters is separate text clean-up: get_for_job does not call it and matches the lists
 * as it gets them.
 */
#include "features/ext/sql/debug_traces/queries.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/sql/rows.hpp"
#include "service/sql/pool.hpp"
#include "service/sql/row.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::sql::debug_traces {
namespace {

namespace sq = service::sql;

// Gives the array text that json_array_length and json_each read in the statement: {"A", "B"}
// becomes ["A","B"], and an empty list becomes [], whose length 0 switches that filter off.
Result<std::string> filters_json(const std::vector<std::string>& filters) {
  try {
    return nlohmann::json(filters).dump();
  } catch (const std::exception& e) {
    // dump() throws on text that is not valid UTF-8; caught here, it becomes an ordinary failed
    // Result for the caller.
    return fail(e.what());
  }
}

// The filter lists travel as one JSON text each, so the statement keeps five
// parameters whatever the number of filters.
constexpr std::string_view kGetForJob =
    "WITH\n"
    "  input(job_id, type_filters, level_filters, after_timestamp, after_id) AS (\n"
    "    VALUES (?, ?, ?, ?, ?)\n"
    "  )\n"
    "SELECT\n"
    "  dt.*\n"
    "FROM\n"
    "  debug_traces AS dt\n"
    "  CROSS JOIN input AS i\n"
    "WHERE\n"
    "  dt.job_id = i.job_id\n"
    "  AND (\n"
    "    i.after_timestamp IS NULL\n"
    "    OR dt.timestamp > i.after_timestamp\n"
    "    OR (\n"
    "      dt.timestamp = i.after_timestamp\n"
    "      AND i.after_id IS NOT NULL\n"
    "      AND dt.id > i.after_id\n"
    "    )\n"
    "  )\n"
    "  AND (\n"
    "    -- no filters => return everything for the job\n"
    "    (json_array_length(i.type_filters) = 0 AND json_array_length(i.level_filters) = 0)\n"
    "\n"
    "    -- OR: any type matches (prefix match)\n"
    "    OR (\n"
    "      json_array_length(i.type_filters) > 0\n"
    "      AND EXISTS (\n"
    "        SELECT 1\n"
    "        FROM json_each(i.type_filters) AS tf\n"
    "        WHERE json_extract(dt.event, '$.type') LIKE tf.value || '%'\n"
    "      )\n"
    "    )\n"
    "\n"
    "    -- OR: any level matches (only for console log events)\n"
    "    OR (\n"
    "      json_array_length(i.level_filters) > 0\n"
    "      AND json_extract(dt.event, '$.type') = 'ExtensionConsoleLog'\n"
    "      AND EXISTS (\n"
    "        SELECT 1\n"
    "        FROM json_each(i.level_filters) AS lf\n"
    "        WHERE json_extract(dt.event, '$.entry.level') = lf.value\n"
    "      )\n"
    "    )\n"
    "  )\n"
    "ORDER BY\n"
    "  dt.timestamp,\n"
    "  dt.id;\n";

}  // namespace

std::vector<std::string> normalize_filters(const std::optional<std::vector<std::string>>& filters) {
  std::vector<std::string> out;
  if (!filters) return out;
  for (const std::string& entry : *filters) {
    std::string_view trimmed = utils::trim_unicode_whitespace(entry);
    // A blank entry must not survive: as a type filter it would turn into the pattern '%' and
    // match every event that has a type. So {" Ext ", "  "} gives {"Ext"}.
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Grouping is by job and path together, so a job whose traces name two input files gives two
// entries, each with its own first timestamp.
runtime::Task<Result<std::vector<JobInfo>>> get_job_ids(const Database& database) {
  co_await engine::debug_traces::flush_traces(database);
  CO_TRY_CTX(sq::Pool pool, co_await database.pool(), "debug-trace-get-job-ids-pool", "debug-trace-get-job-ids");
  CO_TRY_CTX(std::vector<sq::Row> rows,
             co_await pool.fetch_all("SELECT job_id, input_file_path, MIN(timestamp) AS min_timestamp "
                                     "FROM debug_traces GROUP BY job_id, input_file_path ORDER BY min_timestamp DESC"),
             "debug-trace-get-job-ids");
  co_return read_rows<JobInfo>(rows, "debug-trace-get-job-ids");
}

runtime::Task<Result<std::vector<DebugTraceEntity>>> get_for_job(const Database& database, std::string job_id,
                                                                 std::vector<std::string> type_filters,
                                                                 std::vector<std::string> level_filters,
                                                                 std::optional<std::string> after_timestamp,
                                                                 std::optional<std::string> after_id) {
  // What was queued before the question is part of the answer.
  co_await engine::debug_traces::flush_traces(database);
  CO_TRY_CTX(sq::Pool pool, co_await database.pool(), "debug-trace-get-for-job-pool");
  CO_TRY_CTX(std::string types, filters_json(type_filters), "debug-trace-get-type-filter-json");
  CO_TRY_CTX(std::string levels, filters_json(level_filters), "debug-trace-get-level-filter-json");
  // The order must follow the columns of the statement's input row. A null timestamp switches the
  // position off, even when an id is given. With traces a and b both at time T, the position (T,
  // a) continues with b, while T without an id skips both. Type and level filters widen each
  // other: a trace passes when either list matches it.
  std::vector<sq::Value> params{std::move(job_id), std::move(types), std::move(levels), text_or_null(after_timestamp),
                                text_or_null(after_id)};
  CO_TRY_CTX(std::vector<sq::Row> rows, co_await pool.fetch_all(std::string(kGetForJob), std::move(params)),
             "debug-trace-get-for-job");
  co_return read_rows<DebugTraceEntity>(rows, "debug-trace-get-for-job");
}

}  // namespace quenlo::features::ext::sql::debug_traces
