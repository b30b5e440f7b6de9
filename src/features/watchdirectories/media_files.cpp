/*
 * Implements the functions of MediaFiles on top of the media-files handler and its jobs database.
 * Files are handed over through the queue's normal entry point, and the program's own outputs are
 * gathered from the current list and from the jobs history. Where a job stands is answered from
 * the list first; paths no longer listed are looked up in the jobs_history table. The functions
 * share one media-files handler and keep it alive through the reference each of them captures.
 */
#include "features/watchdirectories/media_files.hpp"

#include <algorithm>
#include <utility>

#include "features/ext/engine/debug_traces/debug_trace.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/mf/file.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/own_outputs.hpp"

namespace quenlo::features::watchdirectories {
namespace {

using service::sql::Value;
using Time = MediaFiles::Time;

// The history's own time text: it sorts in time order.
std::string history_time(Time time) { return ext::engine::debug_traces::format_timestamp(time); }

// The bound is inclusive and compares time texts. Rows without a finish time drop out, since a
// comparison with NULL is not true in SQL. The status is not looked at, so a failed job that has
// an output path is returned too. One unreadable row fails the whole call.
runtime::Task<Result<std::vector<std::string>>> finished_outputs(std::shared_ptr<mf::Handler> handler, Time since) {
  CO_TRY(service::sql::Pool pool, co_await handler->database().pool());
  std::vector<Value> params{history_time(since)};
  std::string query =
      "SELECT output_file_path FROM jobs_history WHERE time_finished >= ? AND output_file_path IS NOT NULL;";
  CO_TRY(std::vector<service::sql::Row> rows, co_await pool.fetch_all(std::move(query), std::move(params)));
  std::vector<std::string> paths;
  for (const service::sql::Row& row : rows) {
    CO_TRY(std::string path, row.get<std::string>("output_file_path"));
    paths.push_back(std::move(path));
  }
  co_return paths;
}

// The status of the last job of each path that started at or after `since`.
runtime::Task<Result<std::map<std::string, std::string>>> history_since(std::shared_ptr<mf::Handler> handler,
                                                                        Time since) {
  CO_TRY(service::sql::Pool pool, co_await handler->database().pool());
  std::vector<Value> params{history_time(since)};
  std::string query =
      "SELECT input_file_path, status, time_started FROM jobs_history WHERE time_started >= ? "
      "ORDER BY time_started;";
  CO_TRY(std::vector<service::sql::Row> rows, co_await pool.fetch_all(std::move(query), std::move(params)));
  std::map<std::string, std::string> out;
  for (const service::sql::Row& row : rows) {
    CO_TRY(std::string path, row.get<std::string>("input_file_path"));
    CO_TRY(std::string status, row.get<std::string>("status"));
    // Rows come in order of start time, so the later one overwrites the earlier. With "error" at
    // 10:00 and another status at 10:05 for the same path, the map keeps the one from 10:05.
    out.insert_or_assign(std::move(path), std::move(status));
  }
  co_return out;
}

// A failed job still listed leaves the list, so that the file handed over
// again is added anew and runs.
runtime::Task<Result<void>> release(std::shared_ptr<mf::Handler> handler, std::string id) {
  // The guard lives until the coroutine returns, so the removal and the state sent to the frontend
  // happen under one hold of the operations lock. If the removal fails, nothing is emitted.
  runtime::AsyncMutex::Guard guard = co_await handler->lock_operations();
  mf::CancelJobReason reason = mf::CancelJobReason::make("watch-directories-failed-file-changed");
  CO_TRY_VOID(co_await mf::Handler::remove_idle_job(handler, std::move(reason), std::move(id), false));
  handler->emit_state_to_frontend(false);
  co_return Result<void>{};
}

// This is more than a query: a listed job found failed is also taken off the list. Lookups use the
// normalised path, while the result is keyed by the spelling the caller passed in, so callers can
// match it to their own records.
runtime::Task<Result<std::map<std::string, JobOutcome>>> outcomes(std::shared_ptr<mf::Handler> handler,
                                                                  std::vector<std::pair<std::string, Time>> files) {
  using Phase = ext::engine::state_jobs::Jobs::Phase;
  std::map<std::string, JobOutcome> out;
  std::vector<std::pair<std::string, Time>> unlisted;
  for (auto& [path, at] : files) {
    const std::optional<mf::MediaFile> listed = handler->find_file_by_path(mf::file_paths::lexically_normal(path));
    if (!listed) {
      unlisted.emplace_back(std::move(path), at);
      continue;
    }
    const auto& jobs = handler->engine()->jobs;
    // The phase is tested before the job's state is read, so a job that has not finished is
    // reported as Pending whatever its state holds.
    if (jobs.phase(listed->id) != Phase::Finished) {
      out[path] = JobOutcome::Pending;
      continue;
    }
    const std::optional<ext::engine::Job> job = jobs.get(listed->id);
    // A finished job that the engine no longer holds, or whose state is not an error, counts as
    // Done and stays listed.
    if (!job || !std::holds_alternative<ext::engine::Job::Error>(job->state)) {
      out[path] = JobOutcome::Done;
      continue;
    }
    // A failed release ends the whole call with its error and no map, though jobs released earlier
    // in the loop stay released.
    CO_TRY_VOID(co_await release(handler, listed->id));
    out[path] = JobOutcome::Failed;
  }
  // Without this return, front() below would be called on an empty vector. It also spares the
  // database query when every path was listed.
  if (unlisted.empty()) co_return out;
  Time since = unlisted.front().second;
  for (const auto& [path, at] : unlisted) since = std::min(since, at);
  CO_TRY(auto rows, co_await history_since(handler, since));
  for (const auto& [path, at] : unlisted) {
    const auto row = rows.find(mf::file_paths::lexically_normal(path));
    if (row == rows.end())
      out[path] = JobOutcome::None;
    else
      out[path] = row->second == "error" ? JobOutcome::Failed : JobOutcome::Done;
  }
  co_return out;
}

}  // namespace

// Each lambda copies the shared pointer, so the result may outlive the caller's own reference. The
// two that start coroutines pass the handler on by value, which keeps it alive across their
// suspensions.
MediaFiles media_files_of(std::shared_ptr<mf::Handler> handler) {
  MediaFiles out;
  out.hand_over = [handler](std::vector<mf::InputFile> files) {
    mf::MediaFileSource source = mf::source::WatchDirectories{};
    return mf::Handler::handle_new_files(handler, std::move(files), std::move(source), mf::NewFilesMode::TriggerIfIdle);
  };
  // Predicted and placed outputs are simply appended to each other, so a path found in both
  // appears twice.
  out.own_outputs = [handler] {
    std::vector<std::string> paths = mf::predicted_output_files(*handler);
    std::vector<std::string> placed = mf::listed_output_files(*handler);
    paths.insert(paths.end(), placed.begin(), placed.end());
    return paths;
  };
  out.finished_outputs = [handler](Time since) { return finished_outputs(handler, since); };
  out.outcomes = [handler](std::vector<std::pair<std::string, Time>> files) {
    return outcomes(handler, std::move(files));
  };
  // Unlike outcomes, this answers at once from the list, reads no history and releases nothing.
  // Paths that are not listed are left out, just like those whose job has finished.
  out.unfinished = [handler](std::vector<std::string> paths) {
    using Phase = ext::engine::state_jobs::Jobs::Phase;
    std::set<std::string> open;
    for (std::string& path : paths) {
      const std::optional<mf::MediaFile> listed = handler->find_file_by_path(mf::file_paths::lexically_normal(path));
      if (listed && handler->engine()->jobs.phase(listed->id) != Phase::Finished) open.insert(std::move(path));
    }
    return open;
  };
  return out;
}

}  // namespace quenlo::features::watchdirectories
