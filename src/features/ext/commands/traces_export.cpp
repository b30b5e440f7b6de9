/*
 * Exports debug traces as one JSON document to a path chosen in the save dialog.
 * export_debug_traces() is the single place that reports a failure; beneath it export_body()
 * builds the text, asks for the path and hands the write to a blocking thread. build_document()
 * reads one job or each listed job through export_traces_of_job(), so both scopes convert rows
 * alike. The first error ends the export, and the chosen file is touched only by the final rename.
 */
#include "features/ext/commands/traces_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/dialogs.hpp"

namespace quenlo::features::ext::commands {
namespace {

constexpr std::string_view kProposedName = "quenlo-debug-traces.json";

// Reads errno, so it must be called before any cleanup that may change it.
Error errno_error(const std::string& what) { return Error::msg(what + ": " + std::strerror(errno)); }

template <class T>
Result<std::string> document_text(const T& document) {
  // Exceptions from the codec become errors here, so the callers deal only in Result.
  try {
    return codec::to_json_text(document);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

runtime::Task<Result<std::string>> build_document(ExportDebugTracesScope scope, std::optional<std::string> job_id,
                                                  std::shared_ptr<sql::Database> database) {
  if (scope == ExportDebugTracesScope::CurrentFile) {
    if (!job_id) co_return fail("ext-export-debug-traces-current-file-missing-job-id");
    CO_TRY(std::vector<sql::debug_traces::Dto> items, co_await export_traces_of_job(*database, *job_id));
    const DebugTracesExportFile file{std::move(items)};
    CO_TRY_CTX(std::string text, document_text(file), "ext-export-debug-traces-current-file-json");
    co_return text;
  }
  CO_TRY_CTX(std::vector<sql::debug_traces::JobInfo> jobs, co_await sql::debug_traces::get_job_ids(*database),
             "ext-export-debug-traces-job-ids");
  DebugTracesExportFiles files;
  for (const sql::debug_traces::JobInfo& job : jobs) {
    // One job that cannot be read or converted fails the whole document; a job without traces
    // still gets an entry, with an empty list.
    CO_TRY(std::vector<sql::debug_traces::Dto> items, co_await export_traces_of_job(*database, job.job_id));
    files.files.insert_or_assign(job.job_id, DebugTracesExportFile{std::move(items)});
  }
  CO_TRY_CTX(std::string text, document_text(files), "ext-export-debug-traces-all-files-json");
  co_return text;
}

runtime::Task<Result<bool>> export_body(ExportDebugTracesScope scope, std::optional<std::string> job_id,
                                        std::string window, std::shared_ptr<sql::Database> database,
                                        std::shared_ptr<shell::Dialogs> dialogs) {
  CO_TRY(std::string text, co_await build_document(scope, std::move(job_id), std::move(database)));
  shell::SaveFileDialog dialog{std::move(window), std::string(kProposedName), "JSON", {"json"}};
  CO_TRY(std::optional<std::string> chosen, co_await dialogs->save_file(std::move(dialog)));
  // Cancelling is an answer, not an error; nothing has been written at this point.
  if (!chosen) co_return false;
  const std::string path = std::move(*chosen);
  // The closure owns both strings, since the write runs outside this coroutine; `path` is copied
  // because the error context below still needs it.
  auto write = [path, text = std::move(text)] { return replace_file_contents(path, text); };
  CO_TRY_VOID_CTX(co_await runtime::spawn_blocking(std::move(write)), "ext-export-debug-traces-write path=" + path);
  co_return true;
}

}  // namespace

runtime::Task<Result<std::vector<sql::debug_traces::Dto>>> export_traces_of_job(const sql::Database& database,
                                                                               std::string job_id) {
  std::vector<std::string> no_types;
  std::vector<std::string> no_levels;
  CO_TRY_CTX(std::vector<sql::debug_traces::DebugTraceEntity> rows,
             co_await sql::debug_traces::get_for_job(database, job_id, std::move(no_types), std::move(no_levels),
                                                      std::nullopt, std::nullopt),
             "ext-export-debug-traces-query job_id=" + job_id);
  std::vector<sql::debug_traces::Dto> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    CO_TRY_CTX(sql::debug_traces::Dto dto, sql::debug_traces::entity_to_dto(row),
               "ext-export-debug-traces-dto-conversion job_id=" + job_id);
    items.push_back(std::move(dto));
  }
  co_return items;
}

runtime::Task<Result<bool>> export_debug_traces(ExportDebugTracesScope scope, std::optional<std::string> job_id,
                                                std::string window, std::shared_ptr<sql::Database> database,
                                                std::shared_ptr<shell::Dialogs> dialogs, shell::App& app) {
  Result<bool> done = co_await export_body(scope, std::move(job_id), std::move(window), std::move(database),
                                           std::move(dialogs));
  if (!done) app.report_error("ext-export-debug-traces-error", done.error());
  co_return done;
}

Result<void> replace_file_contents(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  // Appended rather than prefixed: GCC 12 warns falsely (-Wrestrict) on "." + name.
  std::string hidden(".");
  // For /home/me/out.json the template is /home/me/.out.json.XXXXXX: the same directory, since
  // rename() cannot cross file systems.
  hidden += target.filename().string();
  hidden += ".XXXXXX";
  std::string temp = (target.parent_path() / hidden).string();
  // mkstemp() overwrites the six X's in place, so `temp` holds the real name from here on. The
  // file starts with mode 0600 until fchmod() below.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(errno_error("create " + temp));
  // The replaced file keeps its permissions; a new one gets the usual ones.
  struct stat existing {};
  ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);
  std::size_t written = 0;
  // write() may take fewer bytes than asked: if 4096 of 10000 are taken, the next round starts at
  // 4096 and asks for 5904. Empty text skips the loop and gives an empty file.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is made first, because close() and unlink() may overwrite errno.
      Error error = errno_error("write " + temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(std::move(error));
    }
    written += static_cast<std::size_t>(n);
  }
  const bool flushed = ::fsync(fd) == 0;
  // Closed even when fsync() failed, so the descriptor is released on both paths.
  const bool closed = ::close(fd) == 0;
  if (!flushed || !closed) {
    Error error = errno_error("flush " + temp);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  }
  // The data was flushed before the name changes hands, and rename() replaces the target in one
  // step, so a reader finds the old content or the new, not a part.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error error = errno_error("rename " + temp);
    ::unlink(temp.c_str());
    return fail(std::move(error));
  }
  return {};
}

}  // namespace quenlo::features::ext::commands
