/*
 * Stores one database row per job id. Both public functions have row_of gather the values, with
 * the recorded times from the shared state and the input's size from the disk, and then bind them
 * to the same upsert. One sends it through the pool and reports a failure to the app. The other
 * runs it on a single held connection whose sync mode is raised for the write, and returns the
 * failure to its caller. The values are bound by position, so the statement and row_of have to
 * agree on the order.
 */
#include "features/ext/engine/jobs_history.hpp"

#include <sys/stat.h>

#include <utility>

#include "features/ext/engine/debug_traces/debug_trace.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::engine::jobs_history {

namespace {

using service::sql::Value;

// A new column needs a place in the column list, a placeholder, an assignment in the update part
// and a value at the same position in row_of. The update part replaces everything but the id, so a
// job that runs again keeps no value from its earlier row.
constexpr std::string_view kUpsert =
    "INSERT INTO jobs_history (id, media_presets_global, media_presets_override, time_started, time_finished, "
    "status, error_details, extension_name, media_type, input_file_path, input_file_size_bytes, output_file_path, "
    "output_file_size_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET media_presets_global = excluded.media_presets_global, "
    "media_presets_override = excluded.media_presets_override, time_started = excluded.time_started, "
    "time_finished = excluded.time_finished, status = excluded.status, error_details = excluded.error_details, "
    "extension_name = excluded.extension_name, media_type = excluded.media_type, "
    "input_file_path = excluded.input_file_path, input_file_size_bytes = excluded.input_file_size_bytes, "
    "output_file_path = excluded.output_file_path, output_file_size_bytes = excluded.output_file_size_bytes";

// Compact text; none when the value holds text that is not UTF-8.
std::optional<std::string> json_text(const nlohmann::json& value) {
  try {
    // With its default settings dump throws on text that is not UTF-8. Catching it here lets the
    // rest of the row be written.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A time that was not recorded becomes the present moment, so a row written while the job has no
// finish time yet gets the moment of the write as its time_finished.
std::string formatted(std::optional<engine::state_jobs::Clock::time_point> time) {
  return engine::debug_traces::format_timestamp(time.value_or(engine::state_jobs::Clock::now()));
}

// The size now; 0 when it cannot be read (the input may be in the Trash).
std::int64_t file_size(const std::string& path) {
  // stat follows links, so a linked input counts with the size of the file it leads to.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

runtime::Task<Result<void>> execute(const sql::Database& database, std::vector<Value> params) {
  CO_TRY_CTX(service::sql::Pool pool, co_await database.pool(), "jobs-history-upsert-job-pool");
  CO_TRY_VOID_CTX(co_await pool.execute(std::string(kUpsert), std::move(params)), "jobs-history-upsert-job-pool");
  co_return Result<void>{};
}

// The upsert as one commit that is synced to the disk before it returns; the
// connection goes back to the usual mode after.
runtime::Task<Result<void>> execute_synced(const sql::Database& database, std::vector<Value> params) {
  CO_TRY_CTX(service::sql::Pool pool, co_await database.pool(), "jobs-history-upsert-job-pool");
  // The three statements share one connection because SQLite keeps the synchronous setting per
  // connection; raised on another one, it would not cover this write. The closure owns the values,
  // since it is handed to the pool to run.
  auto write = [params = std::move(params)](service::sql::Connection& connection) -> Result<void> {
    TRY(connection.execute_batch("PRAGMA synchronous = FULL;"));
    Result<std::uint64_t> written = connection.execute(kUpsert, params);
    // Lowered again before the result of the write is looked at, so a failed write does not give
    // the pool a connection still in the slower mode. The write's error is returned first; a
    // failure to restore the mode also fails the call, even though the row is in.
    Result<void> restored = connection.execute_batch("PRAGMA synchronous = NORMAL;");
    TRY(std::move(written));
    return restored;
  };
  CO_TRY_VOID_CTX(co_await pool.with_connection(std::move(write)), "jobs-history-upsert-job-pool");
  co_return Result<void>{};
}

// The 13 values of the row, in column order.
runtime::Task<std::vector<Value>> row_of(std::optional<std::vector<engine::OutputFileInfo>> output_files,
                                         std::shared_ptr<engine::State> state, engine::JobRecord job,
                                         std::string extension_name, std::string status,
                                         std::optional<std::string> error_details) {
  std::optional<engine::state_jobs::Clock::time_point> started;
  if (auto found = state->durations.started_at(job.id)) started = *found;
  std::optional<engine::state_jobs::Clock::time_point> finished;
  if (auto found = state->durations.finished_at(job.id)) finished = *found;
  const std::string input = job.input_file_path;
  // The size is read as blocking work, away from the thread that runs this coroutine, with a copy
  // of the path. When that work gives no result the size is 0, as for an unreadable file.
  auto read_size = [input] { return file_size(input); };
  const std::int64_t input_size = (co_await runtime::spawn_blocking(std::move(read_size))).value_or(0);

  // Both stay default values when there is no output. Of several outputs the first alone is
  // recorded: with files of 10 and 20 bytes the row gets the first path and 10.
  Value output_path;
  Value output_size;
  if (output_files && !output_files->empty()) {
    output_path = output_files->front().path;
    output_size = static_cast<std::int64_t>(output_files->front().size);
  }
  // Presets that cannot be written as text leave this a default value, while the global presets
  // below fall back to an empty string.
  Value presets_override;
  if (auto text = json_text(job.presets_override)) presets_override = std::move(*text);
  Value details;
  if (error_details) details = std::move(*error_details);

  co_return std::vector<Value>{job.id,
                               json_text(job.presets_global).value_or(""),
                               std::move(presets_override),
                               formatted(started),
                               formatted(finished),
                               std::move(status),
                               std::move(details),
                               std::move(extension_name),
                               std::string(mf::media_type_name(job.media_type)),
                               job.input_file_path,
                               input_size,
                               std::move(output_path),
                               std::move(output_size)};
}

}  // namespace

runtime::Task<void> upsert_job(std::optional<std::vector<engine::OutputFileInfo>> output_files,
                               std::shared_ptr<engine::State> state, engine::JobRecord job,
                               std::string extension_name, std::string status,
                               std::optional<std::string> error_details) {
  // Built before the id, name and status are moved into row_of, because the error report at the
  // end still needs them.
  const nlohmann::json payload = {{"job_id", job.id}, {"extension_name", extension_name}, {"status", status}};
  auto building = row_of(std::move(output_files), state, std::move(job), std::move(extension_name), std::move(status),
                         std::move(error_details));
  std::vector<Value> params = co_await std::move(building);
  Result<void> written = co_await execute(state->database(), std::move(params));
  if (written) co_return;
  state->app().report_error("job-database-upsert-error", written.error(), &payload);
}

runtime::Task<Result<void>> upsert_job_synced(std::vector<engine::OutputFileInfo> output_files,
                                              std::shared_ptr<engine::State> state, engine::JobRecord job,
                                              std::string extension_name, std::string status,
                                              std::optional<std::string> error_details) {
  // An empty list gives the same row as no list, because row_of checks for both.
  std::optional<std::vector<engine::OutputFileInfo>> outputs = std::move(output_files);
  auto building = row_of(std::move(outputs), state, std::move(job), std::move(extension_name), std::move(status),
                         std::move(error_details));
  std::vector<Value> params = co_await std::move(building);
  co_return co_await execute_synced(state->database(), std::move(params));
}

}  // namespace quenlo::features::ext::engine::jobs_history
