#pragma once
// From stage-file ids to paths, and from finished stage outputs to the files
// the user gets: the per-attempt temporary directory, the check that no output
// lands on the input, the predicted final paths, a temporary path for every
// stage file, the metadata post-processing, and (in media_file) the move of a
// kept candidate to its final paths with backups and the input's trip to the
// Trash.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error/error.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/ext/engine/job/job_record.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/output_file/fwd.hpp"
#include "features/mf/output_file/provider.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::engine {

using StagesFiles = std::map<std::string, jsbridge::models::StagesFile>;

namespace output_files {

// What the output steps need of the media-files side and the engine's
// tables; the media-files handler provides it.
class Host {
 public:
  virtual ~Host() = default;
  virtual shell::App& app() const = 0;
  virtual const mf::output_file::Provider& provider() const = 0;
  // The file's own settings, copy-metadata flag included; none without any.
  virtual Result<std::optional<mf::CurrentFileParams>> per_file_params(std::string_view job_id) const = 0;
  // The same, none when it places and names nothing and keeps the input's fate open.
  virtual Result<std::optional<mf::CurrentFileParams>> per_file_params_override(std::string_view job_id) const = 0;
  // The selected reusable preset's file parameters.
  virtual runtime::Task<Result<mf::CurrentFileParams>> selected_file_params() const = 0;
  // The user setting enable_copy_fs_metadata, false when unset or unreadable.
  virtual runtime::Task<bool> enable_copy_fs_metadata() const = 0;
  // The predicted final paths of a job, replacing earlier ones.
  virtual void set_predicted_outputs(const std::string& job_id, std::vector<std::string> paths) = 0;
  // The presets a job ran with and its iteration number.
  virtual void set_execution_presets(const std::string& job_id, std::uint64_t iteration, nlohmann::json presets) = 0;
  // Creates and stores one trace at once.
  virtual runtime::Task<void> record_trace(const JobRecord& job, std::string extension_name,
                                           debug_traces::InnerEvent event) = 0;
  // Paths no output of the job on `input` may take: the other listed files'
  // inputs and their jobs' outputs. None where no list is kept.
  virtual Result<mf::output_file::HeldNames> held_paths(const std::string& input) const {
    (void)input;
    return mf::output_file::HeldNames{};
  }
  // Makes the job's success with these outputs durable, before its input
  // leaves its folder, so that the user can always find what took its place;
  // nothing where no history is kept.
  virtual runtime::Task<Result<void>> record_outputs(const JobRecord& job, const std::string& extension_name,
                                                     const std::vector<OutputFileInfo>& outputs);
};

// "temporary-jsext/<name>" under the application cache directory, created.
runtime::Task<Result<std::string>> create_temporary_directory(std::string name);

// The canonical text two paths are compared by (the path as given when it
// cannot be resolved).
std::string compared_path(std::string_view p);
// compared_path of each path, with far fewer lookups for paths that share
// their directories.
std::unordered_set<std::string> compared_paths(const std::vector<std::string>& paths);
// Whether one of `held` compares as `path`, as compared_paths(held) would
// say; where nothing lies at `path`, without a lookup per held path.
bool held_at(const std::string& path, const mf::output_file::HeldNames& held);
// Equal canonical texts.
bool same_path(std::string_view a, std::string_view b);

// Whether the input goes to the Trash: never for the clipboard monitor, else
// the file's own input-file behaviour, else the selected preset's.
runtime::Task<Result<bool>> input_moves_to_trash(const Host& host, JobRecord job);

struct PreflightConflict {
  std::string message;
  JobErrorKind kind = JobErrorKind::OutputWouldReplaceInput;
};

// The final paths of the `Output` files, in map order, from one resolution of
// the job's output with the current settings; the output directory is
// created. The paths up to the first failure, and that failure.
struct FinalPaths {
  std::optional<mf::output_file::ResolvedOutputFile> resolved;
  std::vector<std::string> paths;
  std::optional<Error> failure;
};
runtime::Task<FinalPaths> final_paths(const Host& host, JobRecord job, const StagesFiles& files);

// Before any stage runs: the first `Output` file whose final path is the
// input's, unless the input goes to the Trash.
runtime::Task<Result<std::optional<PreflightConflict>>> preflight_output_paths(const Host& host, JobRecord job,
                                                                                const FinalPaths& finals);

// Stores the final paths of the `Output` files.
Result<void> predict_output_files(Host& host, const JobRecord& job, const FinalPaths& finals);

struct PreparedOutputFiles {
  // File id to temporary path, and "input" to the input path.
  std::map<std::string, std::string> files;
  // The temporary paths in allocation order.
  std::vector<std::string> temporary_outputs;
};

// A temporary path for every stage file of the attempt `label`. `resolved` is
// the job's output resolved moments ago, when the caller has it; otherwise it
// is resolved here, and a failure to resolve it fails the preparation.
runtime::Task<Result<PreparedOutputFiles>> prepare_output_files(
    const Host& host, JobRecord job, StagesFiles files, std::string label,
    std::optional<mf::output_file::ResolvedOutputFile> resolved = std::nullopt);

}  // namespace output_files

namespace media_file {

// The global presets with the file's override merged over them.
nlohmann::json job_merged_presets(const JobRecord& job);
// presets["quality"]["type"] when it is text, else "original".
std::string quality_type(const nlohmann::json& presets);
// Appends the text unless it is there already.
void push_unique(std::vector<std::string>& list, std::string text);

struct CandidateFile {
  std::string temporary_path;
  std::string final_path;
  std::uint64_t size = 0;
  bool operator==(const CandidateFile&) const = default;
};

// What a successful attempt hands to the retry.
struct SuccessfulCandidate {
  JobRecord job;
  std::string extension_name;
  std::vector<CandidateFile> files;
  std::string quality;
  std::vector<std::string> temporary_outputs;
  std::uint64_t input_size = 0;
  std::uint64_t output_size = 0;
  std::uint64_t iteration_index = 0;
  // Set when the candidate is kept after a later attempt failed: finalisation
  // then records the failed attempt's number.
  std::optional<std::uint64_t> fallback_iteration_number;
  std::uint64_t iteration_number() const { return fallback_iteration_number.value_or(iteration_index + 1); }
};

struct FinalizedOutput {
  // The outputs where they were placed.
  std::vector<OutputFileInfo> files;
  JobRecord job;
  std::string extension_name;
  // The outputs are in place and the job is done, but the input could not go
  // to the Trash: it is kept, and this says why.
  std::optional<std::string> warning;
  // The job failed: its input is not the file admitted (the outputs placed
  // stay for the user to see), or an intermediate output was not written
  // whole (nothing was placed).
  std::optional<std::string> failure;
};

}  // namespace media_file

namespace output_files {

// After the last stage: the metadata steps on each `Output` file's temporary
// file (failures reported, never returned) and its candidate entry.
runtime::Task<Result<std::vector<media_file::CandidateFile>>> postprocess_output_files(
    const Host& host, JobRecord job, StagesFiles files, std::map<std::string, std::string> output_files);

}  // namespace output_files

namespace media_file {

// Moves the candidate's files to their final paths, once none is empty and
// the intermediate file system did not run full: an existing file backed up,
// then the move (a synced hidden copy beside the final path first when that
// is on another file system). When the input goes to the Trash it goes last,
// only once Host::record_outputs has made the outputs durable, while it is
// the admitted file and no other program has it open; otherwise it stays and
// the job completes with a warning. An output that takes its place waits
// under its job's hidden name beside it, is exchanged with it, and the
// original then goes from its backup name. Temporary files are removed
// afterwards. A failure part-way keeps what was
// moved; the file that failed stays at its temporary path, which the error
// names.
runtime::Task<Result<FinalizedOutput>> finalize_successful_candidate(output_files::Host& host,
                                                                     SuccessfulCandidate candidate);
// Records the cleaning and removes the candidate's temporary outputs.
runtime::Task<void> clean_candidate(output_files::Host& host, SuccessfulCandidate candidate);
runtime::Task<void> clean_retained_candidate(output_files::Host& host, std::optional<SuccessfulCandidate> candidate);
// Removes each path but `kept`; failures are ignored.
runtime::Task<void> remove_files_except(std::vector<std::string> paths, std::string kept);

// The backup name of an existing final file: "<stem> - BACKUP <seconds>.<ext>",
// and " (2)", " (3)" ... before the dot while that name is taken.
Result<std::string> backup_path(std::string_view final_path, std::int64_t unix_seconds, unsigned attempt);

}  // namespace media_file

}  // namespace quenlo::features::ext::engine
