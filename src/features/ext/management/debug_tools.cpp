/*
 * Reads traces and paged job history from the database, totals or changes the memory limits of
 * retained JavaScript instances, and evaluates code inside one of them. The memory tools take a
 * sorted snapshot of job ids and look each id up again just before use, so an instance released in
 * between shows up as a missing-by-id error. The REPL copies one entry, runs the code under a
 * watchdog and stores a trace of the outcome through the same database.
 */
#include "features/ext/management/debug_tools.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include "corvane/js/memory.hpp"
#include "corvane/js/watchdog.hpp"
#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/jsbridge/repl.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::management::debug_tools {
namespace {

namespace dt = engine::debug_traces;

// ---------------------------------------------------------------- history halves

struct HistoryHalf {
  // The join set carries one result type, so both queries share this struct and each fills just
  // its own field. The filled field tells the reader which query finished. The inner Result is the
  // query's own failure, kept apart from a failure of the spawned task.
  std::optional<Result<std::vector<sql::JobEntity>>> page;
  std::optional<Result<std::int64_t>> count;
};

// Takes the database pointer and the name by value: the task runs on its own, and its frame has to
// keep both alive until the query ends.
runtime::Task<HistoryHalf> page_half(std::shared_ptr<sql::Database> database, std::optional<std::string> name,
                                     std::int64_t offset, std::int64_t limit) {
  HistoryHalf half;
  half.page = co_await sql::jobs_history::get_paginated(*database, std::move(name), offset, limit);
  co_return half;
}

runtime::Task<HistoryHalf> count_half(std::shared_ptr<sql::Database> database, std::optional<std::string> name) {
  HistoryHalf half;
  half.count = co_await sql::jobs_history::get_total_count(*database, std::move(name));
  co_return half;
}

// Flattens the whole error into one message, so a task that failed to join and a query that failed
// reach the caller under the same prefix.
Error join_error(Error error) {
  return Error::msg("ext-jobs-join-result-error " + error.render());
}

}  // namespace

// ---------------------------------------------------------------- retained instances

std::vector<std::string> list_job_ids(const engine::repl::RetainedInstances& instances) {
  std::vector<std::string> ids = instances.job_ids();
  // Strings compare byte by byte, not as numbers: "job-10" comes before "job-2".
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<engine::repl::RetainedInstance> find_js_extension(const engine::repl::RetainedInstances& instances,
                                                                std::string_view job_id) {
  return instances.get(job_id);
}

// ---------------------------------------------------------------- traces and history

runtime::Task<Result<DebugTracesResponse>> get_debug_traces(std::string job_id,
                                                            std::optional<std::vector<std::string>> type,
                                                            std::optional<std::vector<std::string>> level,
                                                            std::optional<std::string> after_timestamp,
                                                            std::optional<std::string> after_id,
                                                            std::shared_ptr<sql::Database> database) {
  std::vector<std::string> types = sql::debug_traces::normalize_filters(type);
  std::vector<std::string> levels = sql::debug_traces::normalize_filters(level);
  CO_TRY_CTX(std::vector<sql::debug_traces::DebugTraceEntity> rows,
             co_await sql::debug_traces::get_for_job(*database, std::move(job_id), std::move(types),
                                                      std::move(levels), std::move(after_timestamp),
                                                      std::move(after_id)),
             "ext-debug-traces-query-error");
  DebugTracesResponse response;
  response.items.reserve(rows.size());
  for (const auto& row : rows) {
    // One row that cannot be converted fails the whole answer; no shortened list is returned.
    CO_TRY_CTX(sql::debug_traces::Dto dto, sql::debug_traces::entity_to_dto(row),
               "ext-debug-traces-dto-conversion-error");
    response.items.push_back(std::move(dto));
  }
  co_return response;
}

runtime::Task<Result<NamesResponse>> get_jobs_history_extension_names(std::shared_ptr<sql::Database> database) {
  CO_TRY_CTX(std::vector<std::string> names, co_await sql::jobs_history::get_extension_names(*database),
             "ext-jobs-history-extension-ids-query-error");
  co_return NamesResponse{std::move(names)};
}

runtime::Task<Result<JobsHistoryResponse>> get_jobs_history(std::int64_t offset, std::int64_t limit,
                                                            std::optional<std::string> extension_name,
                                                            std::shared_ptr<sql::Database> database) {
  // Dropping the set at the first failure abandons the other query.
  runtime::JoinSet<HistoryHalf> set;
  // The name is copied into each half because both tasks own theirs. The two queries are separate,
  // so a job stored between them may be in the total and not in the page, or the other way round.
  set.spawn(page_half(database, extension_name, offset, limit));
  set.spawn(count_half(database, extension_name));
  JobsHistoryResponse response;
  while (true) {
    // Halves arrive in the order they finish, which is why the code below tests the fields instead
    // of counting on a position. An empty optional means both have been taken.
    std::optional<Result<HistoryHalf>> joined = co_await set.join_next();
    if (!joined) break;
    // This is a failure of the task itself; the checks below handle a query that ran and answered
    // an error.
    if (!*joined) co_return fail(join_error(std::move(*joined).error()));
    HistoryHalf& half = **joined;
    if (half.page) {
      if (!*half.page) co_return fail(join_error(std::move(*half.page).error()));
      response.items = std::move(**half.page);
    }
    if (half.count) {
      if (!*half.count) co_return fail(join_error(std::move(*half.count).error()));
      response.total_count = **half.count;
    }
  }
  co_return response;
}

runtime::Task<Result<DebugTraceJobIdsResponse>> get_debug_traces_job_ids(std::shared_ptr<sql::Database> database) {
  CO_TRY_CTX(std::vector<sql::debug_traces::JobInfo> jobs, co_await sql::debug_traces::get_job_ids(*database),
             "ext-debug-trace-job-ids-query-error");
  co_return DebugTraceJobIdsResponse{std::move(jobs)};
}

// ---------------------------------------------------------------- memory

runtime::Task<Result<MemoryUsageResponse>> memory_usage(const engine::repl::RetainedInstances& instances) {
  MemoryUsageResponse total;
  for (const std::string& id : list_job_ids(instances)) {
    std::optional<engine::repl::RetainedInstance> entry = find_js_extension(instances, id);
    // A vanished instance fails the whole sum, so a partial total is never passed off as complete.
    if (!entry) co_return fail("ext-memusage-missing-by-id " + id);
    CO_TRY(corvane::js::runtime::MemoryUsage usage,
           co_await corvane::js::runtime::memory_usage(*entry->instance->engine()));
    // Two instances using 3 MB and 5 MB, each limited to 64 MB, add up to current 8 MB and limit
    // 128 MB.
    total.current += usage.malloc_size;
    total.limit += usage.malloc_limit;
  }
  co_return total;
}

runtime::Task<Result<void>> apply_memory_settings(const engine::repl::RetainedInstances& instances,
                                                  corvane::js::runtime::RuntimeConfig config) {
  for (const std::string& id : list_job_ids(instances)) {
    std::optional<engine::repl::RetainedInstance> entry = find_js_extension(instances, id);
    // Stops at the first missing id. With ids a, b and c where b is gone, a already has the new
    // limits and c keeps its old ones.
    if (!entry) co_return fail("ext-apply-memsettings-missing-by-id " + id);
    co_await corvane::js::runtime::apply_runtime_config(*entry->instance->engine(), config);
  }
  co_return Result<void>{};
}

runtime::Task<Result<MemoryUsageResponse>> get_memory_usage(std::shared_ptr<engine::State> engine, shell::App& app) {
  // The by-value engine pointer in this frame keeps the table alive while the inner task refers to
  // it.
  Result<MemoryUsageResponse> usage = co_await memory_usage(engine->retained_instances);
  if (!usage) app.report_error("ext-get-memory-usage-error", usage.error());
  co_return usage;
}

runtime::Task<Result<MemoryUsageResponse>> apply_memory_settings_command(corvane::js::runtime::RuntimeConfig params,
                                                                         std::shared_ptr<engine::State> engine,
                                                                         shell::App& app) {
  // Validation comes before the first instance is touched, so rejected settings change nothing. It
  // is tracked under an id of its own, apart from failures while applying.
  if (Result<void> valid = params.validate(); !valid) {
    app.report_error("ext-apply-memory-settings-validation-error", valid.error());
    co_return fail(std::move(valid).error());
  }
  Result<void> applied = co_await apply_memory_settings(engine->retained_instances, params);
  if (!applied) {
    app.report_error("ext-apply-memory-settings-error", applied.error());
    co_return fail(std::move(applied).error());
  }
  // Measured again after the change, so the answer reflects the new limits. An error here shares
  // the id of a failed apply, although the settings are already in force by then.
  Result<MemoryUsageResponse> usage = co_await memory_usage(engine->retained_instances);
  if (!usage) app.report_error("ext-apply-memory-settings-error", usage.error());
  co_return usage;
}

// ---------------------------------------------------------------- REPL

runtime::Task<Result<NamesResponse>> get_repl_extension_job_ids(std::shared_ptr<engine::State> engine) {
  co_return NamesResponse{list_job_ids(engine->retained_instances)};
}

runtime::Task<Result<dt::ReplResult>> execute_repl_command(std::string job_id, dt::Command command,
                                                           std::shared_ptr<engine::State> engine,
                                                           std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  // A copy: the table is never held while the instance runs.
  std::optional<engine::repl::RetainedInstance> entry = find_js_extension(engine->retained_instances, job_id);
  // An unknown job fails the Result and leaves no trace. Code that fails while running is
  // different: it answers a successful Result holding an ExecutionError.
  if (!entry) co_return fail("ext-repl-js-extension-not-found " + job_id);

  // The reference points into the command parameter, which lives in this coroutine's frame, so it
  // stays valid over the awaits below.
  const std::string& code = std::get<dt::repl::ExecuteCode>(command).code;
  const std::shared_ptr<corvane::js::Engine>& js = entry->instance->engine();
  // An endless loop would hold the job's instance, and the job, for ever.
  auto watchdog = std::make_shared<corvane::js::Watchdog>(limit);
  watchdog->attach(*js);
  // Cleared on the instance's strand before the job's next call can run there:
  // the interrupt was meant for this evaluation alone.
  jsbridge::repl::AfterEvaluation settle = [watchdog, weak = std::weak_ptr<corvane::js::Engine>(js)] {
    if (!watchdog->disarm()) return;
    if (std::shared_ptr<corvane::js::Engine> engine = weak.lock()) engine->clear_interrupt();
  };
  runtime::Task<Result<std::string>> evaluation =
      jsbridge::repl::execute_code(code, entry->instance, std::move(settle));
  // Awaited through the guard, not directly, so that the time limit covers the evaluation.
  Result<std::string> output = co_await watchdog->guard(std::move(evaluation));
  // Taken before the trace is written, so the recorded duration leaves out the database work.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  dt::ReplResult result;
  if (output)
    result = dt::repl::ExecutionSuccess{std::move(*output)};
  else
    result = dt::repl::ExecutionError{output.error().render()};

  dt::InnerEvent event;
  // Command and result are copied, since the result is still to be returned. The duration is in
  // microseconds, so 1.5 ms is stored as 1500. The clamp to zero precedes the unsigned cast, where
  // -1 would turn into an enormous number.
  event.value = dt::InnerEvent::ExtensionReplCommand{
      command, result, static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()))};
  std::vector<quenlo::Result<dt::DebugTrace>> traces;
  traces.push_back(dt::DebugTrace::make(entry->input_file_path, job_id, entry->extension_name, std::move(event)));
  // Awaited before answering, so the attempt to store the trace is over when the caller gets the
  // result. Its outcome does not alter the reply.
  co_await dt::upsert_traces(engine->database(), engine->app(), traces);
  co_return result;
}

runtime::Task<Result<dt::ReplResult>> js_repl_execute_command(std::string job_id, dt::Command command,
                                                              std::shared_ptr<engine::State> engine) {
  // Fixes the limit at kReplEvaluationLimit, 10 seconds; execute_repl_command takes it as a
  // parameter so other callers can choose their own.
  co_return co_await execute_repl_command(std::move(job_id), std::move(command), std::move(engine),
                                          kReplEvaluationLimit);
}

}  // namespace quenlo::features::ext::management::debug_tools
