#pragma once
// The export of debug traces to a file the user picks in the save dialog.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/sql/debug_traces/queries.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::commands {

enum class ExportDebugTracesScope { CurrentFile, AllFiles };
template <class = void>
auto describe(codec::of<ExportDebugTracesScope>) {
  return codec::enumeration<ExportDebugTracesScope>("current_file", "all_files")
      .names_only("`current_file` or `all_files`");
}

struct DebugTracesExportFile {
  std::vector<sql::debug_traces::Dto> debug_traces;
};
template <class = void>
auto describe(codec::of<DebugTracesExportFile>) {
  return codec::record("DebugTracesExportFile",
                       codec::field("debug_traces", &DebugTracesExportFile::debug_traces));
}

// Every job's traces, by job id in byte order.
struct DebugTracesExportFiles {
  std::map<std::string, DebugTracesExportFile> files;
};
template <class = void>
auto describe(codec::of<DebugTracesExportFiles>) {
  return codec::record("DebugTracesExportFiles", codec::field("files", &DebugTracesExportFiles::files));
}

// The job's traces in (timestamp, id) order; none for a job without traces.
runtime::Task<Result<std::vector<sql::debug_traces::Dto>>> export_traces_of_job(const sql::Database& database,
                                                                               std::string job_id);

// The whole document is built before the dialog opens; true once written,
// false when the user cancelled. The file is written beside the chosen path
// and renamed over it, so a failed write leaves an existing file as it was.
runtime::Task<Result<bool>> export_debug_traces(ExportDebugTracesScope scope, std::optional<std::string> job_id,
                                                std::string window, std::shared_ptr<sql::Database> database,
                                                std::shared_ptr<shell::Dialogs> dialogs, shell::App& app);

// Writes `text` to a new file in `path`'s directory, then renames it over `path`.
Result<void> replace_file_contents(const std::string& path, const std::string& text);

}  // namespace quenlo::features::ext::commands
