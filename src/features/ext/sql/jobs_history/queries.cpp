/*
 * Answers the history page's three questions: which extensions appear, one page of jobs, and how
 * many jobs there are. Each function waits for the pool, runs a single SELECT and converts the
 * result, putting the same context on a failure at any of its steps. The page and the count share
 * one filter condition, which must stay the same in both, or the total would not fit the pages.
 */
#include "features/ext/sql/jobs_history/queries.hpp"

#include <string_view>
#include <utility>

#include "features/ext/sql/rows.hpp"
#include "service/sql/pool.hpp"
#include "service/sql/row.hpp"

namespace quenlo::features::ext::sql::jobs_history {
namespace {

namespace sq = service::sql;

constexpr std::string_view kExtensionNames =
    "SELECT DISTINCT\n"
    "  extension_name\n"
    "FROM\n"
    "  jobs_history\n"
    "ORDER BY\n"
    "  extension_name ASC\n";

// Each plain ? takes its own parameter, so the name is bound twice. With a null name the first
// test is true and every row passes; otherwise the equality decides.
constexpr std::string_view kPage =
    "SELECT *\nFROM\n  jobs_history\nWHERE\n  (? IS NULL OR extension_name = ?)\nORDER BY\n  time_started DESC\n"
    "LIMIT ? OFFSET ?\n";

constexpr std::string_view kCount =
    "SELECT\n  COUNT(*)\nFROM\n  jobs_history\nWHERE\n  (? IS NULL OR extension_name = ?)\n";

}  // namespace

runtime::Task<Result<std::vector<std::string>>> get_extension_names(const Database& database) {
  CO_TRY_CTX(sq::Pool pool, co_await database.pool(), "jobs-history-get-extension-ids");
  CO_TRY_CTX(std::vector<sq::Row> rows, co_await pool.fetch_all(std::string(kExtensionNames)),
             "jobs-history-get-extension-ids");
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const sq::Row& row : rows) {
    CO_TRY_CTX(std::string name, row.get<std::string>(0), "jobs-history-get-extension-ids");
    names.push_back(std::move(name));
  }
  co_return names;
}

runtime::Task<Result<std::vector<JobEntity>>> get_paginated(const Database& database,
                                                            std::optional<std::string> extension_name,
                                                            std::int64_t offset, std::int64_t limit) {
  CO_TRY_CTX(sq::Pool pool, co_await database.pool(), "jobs-history-get-paginated");
  // LIMIT comes before OFFSET in the statement, the reverse of this function's arguments. Offset
  // 20 with limit 10 gives the 21st to the 30th row.
  std::vector<sq::Value> params{text_or_null(extension_name), text_or_null(extension_name), limit, offset};
  CO_TRY_CTX(std::vector<sq::Row> rows, co_await pool.fetch_all(std::string(kPage), std::move(params)),
             "jobs-history-get-paginated");
  co_return read_rows<JobEntity>(rows, "jobs-history-get-paginated");
}

runtime::Task<Result<std::int64_t>> get_total_count(const Database& database,
                                                    std::optional<std::string> extension_name) {
  CO_TRY_CTX(sq::Pool pool, co_await database.pool(), "jobs-history-get-total-count");
  std::vector<sq::Value> params{text_or_null(extension_name), text_or_null(extension_name)};
  // COUNT(*) gives one row even when nothing matches, so an unknown name yields 0, not a failure.
  CO_TRY_CTX(sq::Row row, co_await pool.fetch_one(std::string(kCount), std::move(params)),
             "jobs-history-get-total-count");
  CO_TRY_CTX(std::int64_t count, row.get<std::int64_t>(0), "jobs-history-get-total-count");
  co_return count;
}

}  // namespace quenlo::features::ext::sql::jobs_history
