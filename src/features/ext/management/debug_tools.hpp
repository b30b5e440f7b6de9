#pragma once
// The debug tools of the web UI: a job's traces and the jobs history, the
// memory of the retained extension instances, and the REPL that evaluates
// code in one of them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "corvane/js/runtime.hpp"
#include "error/error.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/debug_traces/queries.hpp"
#include "features/ext/sql/jobs_history/queries.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::management::debug_tools {

struct DebugTracesResponse {
  std::vector<sql::debug_traces::Dto> items;
};
template <class = void>
auto describe(codec::of<DebugTracesResponse>) {
  return codec::record("DebugTracesResponse", codec::field("items", &DebugTracesResponse::items));
}

struct NamesResponse {
  std::vector<std::string> items;
};
template <class = void>
auto describe(codec::of<NamesResponse>) {
  return codec::record("NamesResponse", codec::field("items", &NamesResponse::items));
}

struct JobsHistoryResponse {
  std::vector<sql::JobEntity> items;
  std::int64_t total_count = 0;
};
template <class = void>
auto describe(codec::of<JobsHistoryResponse>) {
  return codec::record("JobsHistoryResponse", codec::field("items", &JobsHistoryResponse::items),
                       codec::field("total_count", &JobsHistoryResponse::total_count));
}

struct DebugTraceJobIdsResponse {
  std::vector<sql::debug_traces::JobInfo> items;
};
template <class = void>
auto describe(codec::of<DebugTraceJobIdsResponse>) {
  return codec::record("DebugTraceJobIdsResponse", codec::field("items", &DebugTraceJobIdsResponse::items));
}

struct MemoryUsageResponse {
  std::int64_t current = 0;
  std::int64_t limit = 0;
  bool operator==(const MemoryUsageResponse&) const = default;
};
template <class = void>
auto describe(codec::of<MemoryUsageResponse>) {
  return codec::record("MemoryUsageResponse", codec::field("current", &MemoryUsageResponse::current),
                       codec::field("limit", &MemoryUsageResponse::limit));
}

// ---------------------------------------------------------------- traces and history

runtime::Task<Result<DebugTracesResponse>> get_debug_traces(std::string job_id,
                                                            std::optional<std::vector<std::string>> type,
                                                            std::optional<std::vector<std::string>> level,
                                                            std::optional<std::string> after_timestamp,
                                                            std::optional<std::string> after_id,
                                                            std::shared_ptr<sql::Database> database);

runtime::Task<Result<NamesResponse>> get_jobs_history_extension_names(std::shared_ptr<sql::Database> database);

// The page and the count run side by side; the first failure ends both.
runtime::Task<Result<JobsHistoryResponse>> get_jobs_history(std::int64_t offset, std::int64_t limit,
                                                            std::optional<std::string> extension_name,
                                                            std::shared_ptr<sql::Database> database);

runtime::Task<Result<DebugTraceJobIdsResponse>> get_debug_traces_job_ids(std::shared_ptr<sql::Database> database);

// ---------------------------------------------------------------- retained instances

// The ids that have an instance, in byte order, so that every walk over them
// takes the same order.
std::vector<std::string> list_job_ids(const engine::repl::RetainedInstances& instances);
// A copy of the job's entry: the table is never held while its instance runs.
std::optional<engine::repl::RetainedInstance> find_js_extension(const engine::repl::RetainedInstances& instances,
                                                                std::string_view job_id);

// ---------------------------------------------------------------- memory

// The retained instances' allocated bytes and limits, summed in job-id order.
runtime::Task<Result<MemoryUsageResponse>> memory_usage(const engine::repl::RetainedInstances& instances);
// Applies the limits to every retained instance, in job-id order; no rollback.
runtime::Task<Result<void>> apply_memory_settings(const engine::repl::RetainedInstances& instances,
                                                  corvane::js::runtime::RuntimeConfig config);

runtime::Task<Result<MemoryUsageResponse>> get_memory_usage(std::shared_ptr<engine::State> engine, shell::App& app);
// Changes the running instances only; the stored setting stays as it is.
runtime::Task<Result<MemoryUsageResponse>> apply_memory_settings_command(corvane::js::runtime::RuntimeConfig params,
                                                                         std::shared_ptr<engine::State> engine,
                                                                         shell::App& app);

// ---------------------------------------------------------------- REPL

// How long one REPL evaluation may run before it is interrupted.
inline constexpr std::chrono::milliseconds kReplEvaluationLimit = std::chrono::seconds(10);

runtime::Task<Result<NamesResponse>> get_repl_extension_job_ids(std::shared_ptr<engine::State> engine);

// Evaluates the command in the job's instance and records one trace of it;
// an evaluation that fails or runs past `limit` answers an ExecutionError.
runtime::Task<Result<engine::debug_traces::ReplResult>> execute_repl_command(
    std::string job_id, engine::debug_traces::Command command, std::shared_ptr<engine::State> engine,
    std::chrono::milliseconds limit);

runtime::Task<Result<engine::debug_traces::ReplResult>> js_repl_execute_command(
    std::string job_id, engine::debug_traces::Command command, std::shared_ptr<engine::State> engine);

}  // namespace quenlo::features::ext::management::debug_tools
