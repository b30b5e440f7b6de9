#pragma once
// The scheduling pass: which queued files start now, within each media
// type's concurrency limit, after their input and output directory were
// checked; and the explicit start that runs it with force.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/ext/engine/job/fwd.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/ext/storage/extension_fwd.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/types/media.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf {

class Handler;

// Queues a "SHOW_ERROR_TOAST" notice under `key` (an equal one already queued
// is not added again), draws the user's attention and tells the windows when
// the notice is new. A failure to queue or to tell is returned.
Result<void> forward_error_to_frontend(shell::App& app, std::string key, std::string details);

namespace trigger {

// One admitted file.
struct StartEntry {
  std::string id;
  std::string input_path;
  MediaType media_type = MediaType::Video;
  MediaFileSource source;
  output_file::ResolvedOutputFile output;
  std::optional<CurrentFileParams> file_params_override;  // what `output` was resolved with
  nlohmann::json presets_global;
  nlohmann::json presets_override;  // null without one
};

// Why a file may not run: its kind and the message the user sees.
struct PreflightFailure {
  ext::engine::JobErrorKind kind = ext::engine::JobErrorKind::InputFileUnavailable;
  std::string message;
  bool operator==(const PreflightFailure&) const = default;
};

// The input must be a regular file that opens and reads (an empty one passes).
std::optional<PreflightFailure> check_input_file(const std::string& path);
// The same for an input whose stamp was `read_before` when it last opened
// and read: unless its stamp moved since, it is not opened again. `stamp`
// is set for an input that passed.
std::optional<PreflightFailure> check_input_file(const std::string& path,
                                                 const std::optional<file_paths::FileStamp>& read_before,
                                                 std::optional<file_paths::FileStamp>& stamp);
// The output directory is created and must take a new file; the probe file
// is removed again.
std::optional<PreflightFailure> check_output_directory(const std::string& directory);

// The pass. Its caller holds the operations lock. With `force` cancelled and
// suppressed files take part, finished files restart and the output-file
// counter advances once when any file was admitted.
runtime::Task<Result<void>> trigger_execution(std::shared_ptr<Handler> handler, bool force);

}  // namespace trigger
}  // namespace quenlo::features::mf
