#pragma once
// One job from start to end: the task the scheduling pass spawns for each job
// it starts, the attempts it makes (one more at a lower quality while the
// output comes out larger than the input), each attempt's run through the
// extension's stages, and what the job leaves behind (the end state, the
// closing traces, the jobs-history row, the notification to the media-files
// side).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "features/ext/engine/job/job_record.hpp"
#include "features/ext/engine/observer.hpp"
#include "features/ext/engine/output_files.hpp"
#include "features/ext/storage/extension.hpp"
#include "runtime/task.hpp"
#include "service/osexec/process.hpp"


namespace quenlo::features::ext::engine {

class State;
struct Context;

namespace media_file {

// Runs the job to its end. Spawned detached; nothing waits for it and nothing
// leaves it: every outcome is reported through the job table, traces, the
// jobs history and the notifier.
runtime::Task<void> run_job_task(std::shared_ptr<const Context> context, JobRecord job, storage::Extension extension);

// ---------------------------------------------------------------- the input

// Where `path` leads now, links followed; none when it cannot be read.
std::optional<HandedOverInput> handed_over_input(const std::string& path);

// Why a job may not read its input: the kind and the message the user sees.
struct InputUnavailable {
  JobErrorKind kind = JobErrorKind::InputFileUnavailable;
  std::string message;
  bool operator==(const InputUnavailable&) const = default;
};

// The input just before a process reads it: a regular file that the path
// still leads to as it did at hand-over (without a hand-over, wherever the
// path leads). Blocking.
std::variant<InputIdentity, InputUnavailable> input_as_handed_over(const std::string& path,
                                                                   const std::optional<HandedOverInput>& handed_over);

// ---------------------------------------------------------------- one attempt

// "<job id>-iteration-<index>": names the attempt's directories and files.
std::string iteration_label(std::string_view job_id, std::uint64_t index);

// A failure that belongs to the job's work (a stage error, an output that
// would replace the input): the job ends in error with it.
struct JobFailure {
  std::string error;
  JobStage stage;
  std::vector<std::string> relevant_stdout;
  std::vector<std::string> relevant_stderr;
  std::optional<JobErrorKind> error_kind;
  std::uint64_t iteration_index = 0;
};

namespace iteration_outcome {
struct Succeeded {
  SuccessfulCandidate candidate;
};
struct Failed {
  JobFailure failure;
};
// The job left the jobs table at a check point; nothing more was done.
struct JobGone {};
// The machinery failed (presets, runtime, extension calls, process start, locks, files).
struct Aborted {
  Error error;
};
}  // namespace iteration_outcome
using IterationOutcome = std::variant<iteration_outcome::Succeeded, iteration_outcome::Failed,
                                      iteration_outcome::JobGone, iteration_outcome::Aborted>;

// One attempt at one set of presets, in a fresh extension instance. The
// temporary paths it allocates replace the content of `temporary_outputs`
// (which must outlive the call) so that the caller can remove them.
runtime::Task<IterationOutcome> run_job_iteration(std::shared_ptr<const Context> context, JobRecord job,
                                                  storage::Extension extension, std::uint64_t iteration_index,
                                                  std::string temporary_directory,
                                                  std::vector<std::string>& temporary_outputs);

// The kind of a failed stage, from its error and its lines (any case), the
// tool's progress lines left out.
std::optional<JobErrorKind> error_kind_of(std::string_view error, const std::vector<std::string>& stdout_lines,
                                          const std::vector<std::string>& stderr_lines);

// Everything one stage's process reports, a few events at a time (the lines
// of one read, or the exit); none once the stream has ended.
using NextProcessEvents = std::function<runtime::Task<std::vector<service::osexec::process::ProcessEvent>>()>;

// Reads a stage's events until they end: each line observed, the exit report
// handed to the extension unless the stage has failed already. A killed
// process fails the stage with "killed_by_user"; a stream that ends without
// an exit report fails it with "ext-engine-exit-missing <extension>".
runtime::Task<void> observe_stage_events(std::shared_ptr<State> state, const observer::LineContext& context,
                                         observer::StageRun& run, NextProcessEvents next);

// ---------------------------------------------------------------- the larger-output retry

namespace job_outcome {
struct Succeeded {
  JobRecord job;
  storage::Extension extension;
  std::vector<OutputFileInfo> output_files;
  // A step after the outputs were placed failed (FinalizedOutput::warning),
  // or no attempt saved enough and the input, kept as it is, is the output.
  std::optional<std::string> warning = std::nullopt;
};
struct Failed {
  JobRecord job;
  storage::Extension extension;
  JobFailure failure;
  // Outputs placed before the job failed; they stay.
  std::vector<OutputFileInfo> output_files = {};
};
struct JobGone {};
}  // namespace job_outcome
using JobOutcome = std::variant<job_outcome::Succeeded, job_outcome::Failed, job_outcome::JobGone>;

// Runs attempts until one is kept, and places the smallest successful one;
// when even that saves too little, nothing is placed and the input stays.
runtime::Task<Result<JobOutcome>> run_job_with_output_size_retry(std::shared_ptr<const Context> context, JobRecord job,
                                                                 storage::Extension extension);

// Whether the media type's presets options offer this quality (the first
// section with id "quality").
bool quality_option_exists(const nlohmann::json& presets_options, mf::MediaType media_type, std::string_view quality);

// The quality after `current` in `order` that the media type offers; none
// when `current` is not listed or nothing after it is offered.
std::optional<std::string> next_quality_in(const std::vector<std::string>& order, std::string_view current,
                                           const nlohmann::json& presets_options, mf::MediaType media_type);

// A rule of quality_size_retry_skip_scenarios that could not be used.
struct InvalidSkipRule {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::string details;
  bool operator==(const InvalidSkipRule&) const = default;
};
struct SkipRuleScan {
  std::optional<std::string> applying_rule_id;
  std::vector<InvalidSkipRule> invalid;
};
// The first rule that applies to a change from the input extension to the
// output extensions (both normalised), with the invalid rules found before it.
SkipRuleScan scan_skip_rules(const nlohmann::json& scenarios, std::string_view media_type_name,
                             std::string_view input_extension, const std::vector<std::string>& output_extensions);

// Reports "output-size-retry-fallback-after-failure" and records the
// OutputSizeRetryFailureFallback trace (without extension name).
runtime::Task<void> fallback_after_retry_failure(std::shared_ptr<const Context> context, JobRecord job,
                                                 std::string message, std::uint64_t failed_iteration_index,
                                                 std::uint64_t fallback_iteration_index);

}  // namespace media_file
}  // namespace quenlo::features::ext::engine
