// One attempt at a job: a fresh extension instance, its executables and
// stages, the output paths, every stage's process with its lines handed to
// the extension, and the post-processed candidate.
#include "features/ext/engine/media_file.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "corvane/js/runtime.hpp"
#include "features/ext/engine/js/environment.hpp"
#include "features/ext/engine/placement.hpp"
#include "features/ext/engine/repl.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/ext/jsbridge/args.hpp"
#include "features/ext/jsbridge/callbacks.hpp"
#include "features/ext/jsbridge/executables.hpp"
#include "features/ext/jsbridge/stages.hpp"
#include "features/ext/engine/context.hpp"
#include "runtime/runtime.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::ext::engine::media_file {

namespace {

namespace models = jsbridge::models;
namespace process = service::osexec::process;
using debug_traces::InnerEvent;

// observe_exit records this text and unwritten_files compares against it to recognise a stopped
// job, so both have to use the one constant.
constexpr std::string_view kKilledByUser = "killed_by_user";

// The texts have to be in lower case: error_kind_of lowers the failure before it searches, so a
// capital letter here would never match.
struct KindRule {
  JobErrorKind kind;
  std::vector<std::string_view> texts;
};

// In order: the first rule with a text in the failure wins.
const std::array<KindRule, 3>& kind_rules() {
  // The narrow rules stand before the broad one. "Error setting option framerate" also contains
  // "error setting option" from the last rule, and is reported as a bad frame rate just because
  // that rule is tried first.
  static const std::array<KindRule, 3> rules{{
      {JobErrorKind::InvalidFrameRate,
       {"invalid framerate", "invalid frame rate", "invalid fps", "fps must be", "frame rate must be",
        "framerate must be", "fps=0", "fps 0", "value 0 for parameter 'fps'", "value 0.000000 for parameter 'fps'",
        "error setting option framerate", "error setting option fps"}},
      {JobErrorKind::InvalidOutputFormat,
       {"invalid output format", "requested output format", "unable to find a suitable output format",
        "unknown format", "unknown muxer", "muxer not found", "invalid muxer", "format not recognized",
        "invalid file extension", "output format is not available"}},
      {JobErrorKind::InvalidToolArguments,
       {"invalid argument", "invalid option", "error setting option", "unable to parse option value",
        "error parsing options", "invalid value", "value out of range"}},
  }};
  return rules;
}

// Whatever is neither a code nor a signal is read as an ExitError, and std::get throws if it is
// something else, so a further kind of exit needs its own branch above.
models::ExitOutput exit_for_extension(const process::ExitOutput& exit) {
  if (const auto* code = std::get_if<process::ExitCode>(&exit)) return models::exit_output::Code{code->code};
  if (const auto* signal = std::get_if<process::ExitSignal>(&exit)) return models::exit_output::Signal{signal->signal};
  return models::exit_output::Failed{std::get<process::ExitError>(exit).error};
}

// Traces along the attempt are queued: the job's end waits for them.
void trace(const State& state, const JobRecord& job, const std::string& extension_name, InnerEvent event) {
  std::optional<std::string> name = extension_name;
  queue_trace(state, job.input_file_path, job.id, std::move(name), std::move(event));
}

runtime::Task<void> set_running(std::shared_ptr<State> state, const JobRecord& job, JobStage stage,
                                JobProgress progress) {
  Job running{Job::Running{job.id, job.input_file_path, progress, std::move(stage)}};
  co_await updater::update_job(std::move(state), job.id, std::move(running), false);
}

// The exit report: the stage's error unless one is recorded already.
runtime::Task<void> observe_exit(std::shared_ptr<State> state, const observer::LineContext& context,
                                 observer::StageRun& run, process::Exit exit, bool error_from_interrupt) {
  // Traced before anything is decided, so a stopped process leaves its exit in the traces too.
  const models::ExitOutput output = exit_for_extension(exit.exit);
  InnerEvent exited{InnerEvent::ExtensionStageProcessExit{run.stage, run.execution_info, output}};
  std::optional<std::string> traced_name = context.extension->name();
  queue_trace(*state, context.input_file_path, context.job_id, traced_name, std::move(exited));
  // A stopped process with no error, or with one that its interrupted extension caused, ends as
  // killed by the user. An error from before the interrupt is kept: it fails this test and returns
  // at the next check.
  if (exit.killed && (!run.error || error_from_interrupt)) {
    // Lines the stopped extension could no longer answer are not its failure.
    run.error = std::string(kKilledByUser);
    co_return;
  }
  // The extension has already failed the stage through its lines, so it is not asked about the
  // exit.
  if (run.error) co_return;

  // Refers into traced_name, which lives in this coroutine's frame and so stays valid across the
  // awaits below.
  const std::string& name = *traced_name;
  // The extension judges the exit, not the code itself: a process that ends with code 1 still
  // completes the stage when the answer is Complete.
  auto call = jsbridge::callbacks::on_exit(output, context.extension, run.js_stage, context.params, context.files);
  Result<models::OnExitResult> answer = co_await std::move(call);
  models::OnExitResult result = models::on_exit::Complete{};
  if (!answer) {
    // The call itself failed, so there is no answer to trace. A Failed result with the same text
    // stands in for it, and the trace agrees with the stage's error.
    run.error = "ext-engine-exit " + name;
    result = models::on_exit::Failed{*run.error};
  } else {
    result = std::move(*answer);
    if (const auto* failed = std::get_if<models::on_exit::Failed>(&result)) run.error = failed->error;
  }
  InnerEvent handled{InnerEvent::ExtensionStageProcessExitHandlingResult{run.stage, run.execution_info, output, result}};
  queue_trace(*state, context.input_file_path, context.job_id, traced_name, std::move(handled));
  // Full progress is shown for a completed stage alone; a failed one keeps the progress it had
  // reached.
  if (std::holds_alternative<models::on_exit::Complete>(result)) {
    Job running{Job::Running{context.job_id, context.input_file_path, JobProgress{100.0F}, run.stage}};
    co_await updater::update_job(state, context.job_id, std::move(running), false);
  }
}

// False when there is no extension or no engine, so an error is then taken as the stage's own.
bool interrupted(const observer::LineContext& context) {
  return context.extension && context.extension->engine() && context.extension->engine()->interrupted();
}

// A job that is no longer in the table at a check point.
bool gone(const State& state, const std::string& id) { return !state.jobs.get(id).has_value(); }

using Outcome = IterationOutcome;

// What the end of a stage checks of the files it wrote: that the
// intermediate directories' file system did not run full, and, after the last
// stage, that no output is empty.
struct WrittenFiles {
  // The parents of all files that have a path, intermediate and output alike.
  std::vector<std::string> directories;
  // Just the files the stages declare as outputs; an intermediate file may be empty without
  // failing the job.
  std::vector<std::string> outputs;
};

// Joins the declared files with their paths by id and skips an id that has none. "/tmp/a/x.mp4"
// gives the directory "/tmp/a", while "/x.mp4" and "x.mp4" give none. The paths come from the
// plan, so nothing has to exist yet.
WrittenFiles written_files(const StagesFiles& stages_files, const std::map<std::string, std::string>& paths) {
  WrittenFiles out;
  for (const auto& [id, file] : stages_files) {
    auto path = paths.find(id);
    if (path == paths.end()) continue;
    const std::string& p = path->second;
    const auto slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) push_unique(out.directories, p.substr(0, slash));
    if (std::holds_alternative<models::stages_file::Output>(file)) out.outputs.push_back(p);
  }
  return out;
}

// The stage's error for files it did not write whole; none when they are.
// A full file system explains any other error better than the tool does.
std::optional<std::string> unwritten_files(const WrittenFiles& files, bool last, const std::optional<std::string>& error) {
  // A stopped process leaves partial files as a matter of course, so the stop stays the reason.
  if (error == kKilledByUser) return std::nullopt;
  if (auto dir = placement::full_directory(files.directories)) return "intermediate-output-disk-full path=" + *dir;
  // Before the last stage an output may rightly be unwritten, and after an error an empty file
  // would tell less than the error does.
  if (error || !last) return std::nullopt;
  if (auto file = placement::empty_file(files.outputs)) return "intermediate-output-empty path=" + *file;
  return std::nullopt;
}

// The lines of one read of the process's pipes, or its exit; none at the end.
// At most this many events are gathered for one visit.
constexpr std::size_t kGatheredEvents = 1024;

// The lines are views, so each is copied into a string of its own before the batch goes away at
// the end of this call.
void append_batch(std::vector<process::ProcessEvent>& events, process::Batch batch) {
  if (auto* lines = std::get_if<process::Lines>(&batch)) {
    events.reserve(events.size() + lines->lines.size());
    for (std::string_view line : lines->lines) {
      if (lines->from_stdout) {
        events.emplace_back(process::Stdout{std::string(line)});
      } else {
        events.emplace_back(process::Stderr{std::string(line)});
      }
    }
  } else {
    events.emplace_back(std::get<process::Exit>(std::move(batch)));
  }
}

// The next read and whatever else is already there: the last lines of a
// process come in many small writes, and each visit to the extension costs
// a round trip, so what has arrived goes in one visit.
runtime::Task<std::vector<process::ProcessEvent>> next_events(std::shared_ptr<process::Process> process) {
  std::vector<process::ProcessEvent> events;
  // This read waits for the process; the later ones are made just when something is ready, so
  // gathering does not hold back lines that are already here.
  std::optional<process::Batch> batch = co_await process->events.recv_batch();
  while (batch) {
    append_batch(events, std::move(*batch));
    // Tested after a whole batch is added, so a visit can exceed the limit: 1000 events held and a
    // batch of 100 make 1100. Batches are not split.
    if (events.size() >= kGatheredEvents || !process->events.ready()) break;
    batch = co_await process->events.recv_batch();
  }
  co_return events;
}

// The stage's failure when its input may not be read; none when it may, and
// then the job's input identity is taken, before the attempt's first process.
runtime::Task<Result<std::optional<JobFailure>>> check_input(JobRecord& job, const JobStage& stage,
                                                             std::uint64_t iteration_index) {
  // The closure runs on another thread and takes copies, so it does not touch the job meanwhile.
  auto checking = [input = job.input_file_path, handed_over = job.handed_over] {
    return input_as_handed_over(input, handed_over);
  };
  CO_TRY(auto now, co_await runtime::spawn_blocking(std::move(checking)));
  // A refused input is a value, not an error of the call, so it ends the attempt as Failed with a
  // kind of its own rather than as Aborted.
  if (auto* unavailable = std::get_if<InputUnavailable>(&now))
    co_return JobFailure{unavailable->message, stage, {}, {}, unavailable->kind, iteration_index};
  // Written through the reference into the job that iterate holds, and from there it reaches the
  // successful candidate.
  job.input_identity = std::get<InputIdentity>(now);
  co_return std::nullopt;
}

// One stage: none when it completed, else how the iteration ends.
runtime::Task<Result<std::optional<Outcome>>> run_stage(std::shared_ptr<State> state, JobRecord& job,
                                                        const storage::Extension& extension,
                                                        const observer::LineContext& context,
                                                        const models::Executables& executables,
                                                        const models::Stage& js_stage, std::uint64_t index,
                                                        std::uint64_t total, std::uint64_t iteration_index,
                                                        const WrittenFiles& written) {
  // The job may be removed during any await, so its presence is checked here, again before the
  // process is spawned, and once more after the process is registered.
  if (gone(*state, job.id)) co_return Outcome{iteration_outcome::JobGone{}};
  JobStage stage{js_stage.id, index, total, extension.name};
  InnerEvent stage_started{InnerEvent::ExtensionStageStarted{stage}};
  trace(*state, job, extension.name, std::move(stage_started));
  const JobProgress indeterminate = Indeterminate{};
  co_await set_running(state, job, stage, indeterminate);

  auto executable = executables.find(js_stage.executableId);
  // Returned as an error rather than an outcome, so run_job_iteration turns it into Aborted.
  if (executable == executables.end()) co_return fail("executable-id-not-found " + js_stage.executableId);
  // A copy, because the call takes the map over and the later stages need the context's own.
  std::map<std::string, std::string> files = context.files.value_or(std::map<std::string, std::string>{});
  auto making = jsbridge::args::make_stage_args(context.extension, js_stage, context.params, std::move(files));
  CO_TRY(std::vector<std::string> args, co_await std::move(making));
  debug_traces::ExecutionInfo info =
      debug_traces::ExecutionInfo::make(js_stage.executableId, executable->second.absolutePath, args);
  InnerEvent prepared{InnerEvent::ExtensionStageExecutablePrepared{stage, info}};
  trace(*state, job, extension.name, std::move(prepared));

  // Building the arguments waited for the extension, which left time for the job to be removed.
  if (gone(*state, job.id)) co_return Outcome{iteration_outcome::JobGone{}};
  // A link or another file put in the input's place while the job waited
  // leads elsewhere: no process reads it. A change after the first process
  // started is the placement's to find.
  std::optional<JobFailure> unreadable;
  // Checked once per attempt, so the identity describes the input as it was before any stage read
  // it.
  if (index == 0) {
    CO_TRY(unreadable, co_await check_input(job, stage, iteration_index));
  }
  if (unreadable) {
    // The stage was already traced as started, so it gets its finish as well. The error is copied
    // into the event before the failure is moved out below.
    InnerEvent refused{InnerEvent::ExtensionStageFinished{stage, false, unreadable->error}};
    trace(*state, job, extension.name, std::move(refused));
    co_return Outcome{iteration_outcome::Failed{std::move(*unreadable)}};
  }
  CO_TRY(process::Process started, process::spawn(executable->second.absolutePath, args));
  auto handle = std::make_shared<process::Process>(std::move(started));
  state->processes.insert(job.id, handle);
  // A job removed between the previous check and the insert had no registered process to stop.
  // This check finds that case and kills the process here.
  if (gone(*state, job.id)) {
    (void)state->processes.remove(job.id);
    // The local handle keeps the process object alive after it has left the table, until the kill
    // is done.
    co_await handle->kill();
    co_return Outcome{iteration_outcome::JobGone{}};
  }

  // The run holds a plain pointer to the process; the handle in this frame has to outlive it, and
  // does.
  observer::StageRun run{stage, js_stage, info, handle.get(), {}, {}, std::nullopt};
  NextProcessEvents next = [handle] { return next_events(handle); };
  co_await observe_stage_events(state, context, run, std::move(next));

  (void)state->processes.remove(job.id);
  const bool last = index + 1 == total;
  // A copy for the check on the other thread, apart from run.error, which may be replaced right
  // after.
  const std::optional<std::string> stage_error = run.error;
  auto checking = [written, last, stage_error] { return unwritten_files(written, last, stage_error); };
  CO_TRY(std::optional<std::string> unwritten, co_await runtime::spawn_blocking(std::move(checking)));
  // Replaces an error from the tool as well: when the disk is full, the job reports that and not
  // the write failure the tool printed. The kind below is then derived from the new text together
  // with the lines.
  if (unwritten) run.error = std::move(unwritten);
  if (!run.error) {
    InnerEvent finished{InnerEvent::ExtensionStageFinished{stage, true, std::nullopt}};
    trace(*state, job, extension.name, std::move(finished));
    // No outcome means that iterate goes on to the next stage.
    co_return std::nullopt;
  }
  // Has to come before the lines are moved into the failure, since it searches both lists.
  std::optional<JobErrorKind> kind = error_kind_of(*run.error, run.stdout_lines, run.stderr_lines);
  InnerEvent finished{InnerEvent::ExtensionStageFinished{stage, false, run.error}};
  trace(*state, job, extension.name, std::move(finished));
  JobFailure failure{*run.error,           stage, std::move(run.stdout_lines), std::move(run.stderr_lines), kind,
                     iteration_index};
  co_return Outcome{iteration_outcome::Failed{std::move(failure)}};
}

// Ends that belong to the job come back as outcomes: a conflict, a failed stage, a removed job, a
// success. Whatever stops the attempt otherwise leaves through the CO_TRY lines as an error, which
// run_job_iteration wraps as Aborted.
runtime::Task<Result<Outcome>> iterate(std::shared_ptr<const Context> context, JobRecord job,
                                       storage::Extension extension, std::uint64_t iteration_index,
                                       std::string temporary_directory, std::vector<std::string>& temporary_outputs) {
  std::shared_ptr<State> state = context->state;
  JobHost host(context, job);

  // Stored counting from one: the attempt with index 0 is recorded as 1.
  state->execution_presets.set(job.id, iteration_index + 1, job_merged_presets(job));
  std::optional<js::JobIdentity> identity = js::JobIdentity{job.id, job.input_file_path};
  CO_TRY_CTX(js::JsRuntimeSetup setup, co_await js::prepare_runtime(identity, context, extension),
             "run-media-file-job id=" + job.id);
  // Every job of an extension loads the same engine.
  setup.spares = context->spares;
  // The false refuses unresolved variables, so an attempt does not start with a value missing.
  auto creating = js::create_job_environment(std::move(setup), temporary_directory, context, extension, false,
                                             iteration_index);
  CO_TRY(std::shared_ptr<jsbridge::JsExtension> instance, co_await std::move(creating));

  // The table shares ownership, so the instance can outlive this attempt. It is stored before any
  // stage is prepared, and therefore remains there when a later step fails.
  repl::RetainedInstance retained{instance, extension.name, job.input_file_path};
  state->retained_instances.insert(job.id, std::move(retained));
  // Sent after the insert, so that the ids include this job.
  emit_repl_job_ids(state->app(), state->retained_instances);

  InnerEvent created{InnerEvent::ExtensionTemporaryDirectoryCreated{temporary_directory}};
  trace(*state, job, extension.name, std::move(created));
  CO_TRY(models::Executables executables, co_await jsbridge::executables::prepare_executables(instance));
  // Taken once and used for the stages, their arguments and the callbacks, so all of them see the
  // same input.
  const models::InputParams params = job.input_params();
  CO_TRY(models::Stages stages, co_await jsbridge::stages::prepare_stages(instance, params));
  const std::uint64_t total = stages.stages.size();

  // One resolution of the output serves the preflight, the prediction and
  // the preparation.
  output_files::FinalPaths finals = co_await output_files::final_paths(host, job, stages.files);
  CO_TRY(std::optional<output_files::PreflightConflict> conflict,
         co_await output_files::preflight_output_paths(host, job, finals));
  // Ends the attempt before any file is prepared or process started. No real stage has begun, so
  // the failure carries the preflight stage in its place.
  if (conflict) {
    JobFailure failure{conflict->message, JobStage::output_path_preflight(total, extension.name), {}, {},
                       conflict->kind,    iteration_index};
    co_return Outcome{iteration_outcome::Failed{std::move(failure)}};
  }
  CO_TRY_VOID_CTX(output_files::predict_output_files(host, job, finals), "run-media-file-predict-output-files");
  auto preparing = output_files::prepare_output_files(host, job, stages.files, iteration_label(job.id, iteration_index),
                                                      finals.resolved);
  CO_TRY(output_files::PreparedOutputFiles prepared, co_await std::move(preparing));
  // Handed to the caller before the first process starts, so the caller knows the temporary files
  // however the attempt ends from here on.
  temporary_outputs = prepared.temporary_outputs;
  InnerEvent files_prepared{InnerEvent::ExtensionOutputFilesPrepared{prepared.files}};
  trace(*state, job, extension.name, std::move(files_prepared));

  // One context serves all the stages. It lives in this frame, which outlasts the run_stage calls
  // that refer to it.
  observer::LineContext lines{job.id, job.input_file_path, instance, params, prepared.files};
  const WrittenFiles written = written_files(stages.files, prepared.files);
  for (std::uint64_t i = 0; i < total; ++i) {
    auto running = run_stage(state, job, extension, lines, executables, stages.stages[i], i, total, iteration_index,
                             written);
    CO_TRY(std::optional<Outcome> ended, co_await std::move(running));
    // The first stage that does not complete decides the attempt, and the later ones are not
    // started.
    if (ended) co_return std::move(*ended);
  }

  auto postprocessing = output_files::postprocess_output_files(host, job, stages.files, prepared.files);
  CO_TRY(std::vector<CandidateFile> files, co_await std::move(postprocessing));
  SuccessfulCandidate candidate;
  // Copied after the stages, so it includes the input identity that the first stage stored.
  candidate.job = job;
  candidate.extension_name = extension.name;
  candidate.quality = quality_type(job_merged_presets(job));
  // A copy, as the caller's list has to stay filled.
  candidate.temporary_outputs = temporary_outputs;
  candidate.input_size = job.files_params.inputFileSize;
  // Adds up all the files, so outputs of 10 and 20 bytes count as 30. It has to happen before the
  // list is moved into the candidate.
  for (const CandidateFile& file : files) candidate.output_size += file.size;
  candidate.files = std::move(files);
  candidate.iteration_index = iteration_index;
  co_return Outcome{iteration_outcome::Succeeded{std::move(candidate)}};
}

}  // namespace

namespace {

// The input's error by its kind, as the scheduling pass words it.
InputUnavailable unavailable_input(const std::string& path, int error) {
  // The message names the path as it was asked for, not where its links lead. ENOENT alone makes
  // the input unavailable; the rest make it unreadable, so a loop of links (ELOOP) is worded as an
  // access error under the unreadable kind.
  const std::string details = "path=" + path + " operation=metadata error=" + std::system_category().message(error);
  if (error == ENOENT) return {JobErrorKind::InputFileUnavailable, "input-file-unavailable " + details};
  if (error == EACCES || error == EPERM) return {JobErrorKind::InputFileUnreadable, "input-file-unreadable " + details};
  return {JobErrorKind::InputFileUnreadable, "input-file-access-error " + details};
}

// The path with every link followed, and the file there; the error number
// when either cannot be read.
struct Resolved {
  std::string path;
  struct ::stat status {};
};

std::variant<Resolved, int> resolve(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the release through
  // free.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return errno;
  Resolved out{real.get()};
  // Looks at the resolved path rather than the given one, so that the status belongs to the path
  // stored beside it even if a link is changed in between.
  if (::stat(out.path.c_str(), &out.status) != 0) return errno;
  return out;
}

// Device, inode and resolved path together: a new file renamed onto the same path differs by its
// inode, and a hard link elsewhere differs by its path.
HandedOverInput place_of(const Resolved& resolved) {
  return {static_cast<std::uint64_t>(resolved.status.st_dev), static_cast<std::uint64_t>(resolved.status.st_ino),
          resolved.path};
}

}  // namespace

// None when the path cannot be resolved, and an input without a recorded place is later checked
// just for being a regular file.
std::optional<HandedOverInput> handed_over_input(const std::string& path) {
  const auto resolved = resolve(path);
  if (const auto* found = std::get_if<Resolved>(&resolved)) return place_of(*found);
  return std::nullopt;
}

std::variant<InputIdentity, InputUnavailable> input_as_handed_over(const std::string& path,
                                                                   const std::optional<HandedOverInput>& handed_over) {
  const auto resolved = resolve(path);
  if (const int* error = std::get_if<int>(&resolved)) return unavailable_input(path, *error);
  const Resolved& now = std::get<Resolved>(resolved);
  const struct ::stat& st = now.status;
  // Links were followed already, so this turns away directories, pipes and devices, including
  // those reached through a link.
  if (!S_ISREG(st.st_mode)) return InputUnavailable{JobErrorKind::InputFileUnavailable, "input-path-is-not-file path=" + path};
  // Compares the place and not the content: an input edited in place since it was handed over
  // still passes.
  if (handed_over && place_of(now) != *handed_over)
    return InputUnavailable{JobErrorKind::InputFileUnavailable,
                            "input-file-unavailable path=" + path +
                                " operation=metadata error=the path leads to another file than the one handed over"};
  // Size and modification time are taken too, because a file rewritten in place keeps its device
  // and inode.
  return InputIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Job "ab" at index 2 gives "ab-iteration-2", so the attempts of one job have different labels for
// their output files.
std::string iteration_label(std::string_view job_id, std::uint64_t index) {
  return std::string(job_id) + "-iteration-" + std::to_string(index);
}

namespace {

// ffmpeg's progress, not its errors: a line that begins with a key and "=",
// as -progress writes them ("fps=0.00", "speed=   0x") and its statistics
// lines begin ("frame=   25 fps=0.0 q=-1.0 ..."). Before its first frame is
// timed, ffmpeg reports fps=0 there whatever went wrong, which must not read
// as a bad frame rate.
bool is_progress_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) line.remove_prefix(1);
  // The key has to touch the "=". In "frame=   25" the scan stops at 5, on the "=", and the line
  // is progress. "Error=1" stops at 0 on the capital, and "invalid fps=0" stops at the space after
  // 7 characters, so both are kept as possible errors.
  std::size_t key = 0;
  while (key < line.size() && ((line[key] >= 'a' && line[key] <= 'z') || (line[key] >= '0' && line[key] <= '9') ||
                               line[key] == '_'))
    ++key;
  return key > 0 && key < line.size() && line[key] == '=';
}

}  // namespace

std::optional<JobErrorKind> error_kind_of(std::string_view error, const std::vector<std::string>& stdout_lines,
                                          const std::vector<std::string>& stderr_lines) {
  // The error is searched in full; the progress filter applies to the process's lines alone.
  std::string text = utils::ascii_lower(error);
  for (const auto& lines : {&stdout_lines, &stderr_lines}) {
    for (const std::string& line : *lines) {
      if (is_progress_line(line)) continue;
      // The break keeps a text from matching across the end of one line and the start of the next.
      text += '\n';
      text += utils::ascii_lower(line);
    }
  }
  // The order of the rules outranks the place of the match: the error "Invalid argument" with a
  // later line "Unknown muxer" gives InvalidOutputFormat, since that rule is tried before the one
  // for arguments.
  for (const KindRule& rule : kind_rules())
    for (std::string_view needle : rule.texts)
      if (text.find(needle) != std::string::npos) return rule.kind;
  return std::nullopt;
}

namespace {

// Hands over the lines gathered so far; an error they bring while the job is
// being stopped counts as the stop's.
runtime::Task<void> observe_gathered(std::shared_ptr<State> state, const observer::LineContext& context,
                                     observer::StageRun& run, std::vector<models::ProcessOutput>& lines,
                                     bool& error_from_interrupt) {
  if (lines.empty()) co_return;
  // Noted before the visit, so that an error from earlier lines is not put down to an interrupt
  // that came later.
  const bool had_error = run.error.has_value();
  std::vector<models::ProcessOutput> handed = std::move(lines);
  // A moved-from vector has no promised content; clearing it makes it ready to gather again.
  lines.clear();
  co_await observer::observe_lines(std::move(state), context, run, std::move(handed));
  // Once set, the flag stays set, and observe_exit reads it to decide whether the stop replaces
  // the error.
  if (!had_error && run.error && interrupted(context)) error_from_interrupt = true;
}

}  // namespace

// Sees a stage's process through to the end of its events. Lines are both kept in the run, for the
// failure and its kind, and gathered for the extension, which gets them in order of arrival. The
// outcome is left in run.error, where none means success.
runtime::Task<void> observe_stage_events(std::shared_ptr<State> state, const observer::LineContext& context,
                                         observer::StageRun& run, NextProcessEvents next) {
  bool exit_seen = false;
  bool error_from_interrupt = false;
  std::vector<models::ProcessOutput> lines;
  while (true) {
    std::vector<process::ProcessEvent> events = co_await next();
    // An empty list is the end of the stream, so next may not return one while events are still to
    // come.
    if (events.empty()) break;
    for (process::ProcessEvent& event : events) {
      if (auto* out = std::get_if<process::Stdout>(&event)) {
        // The copy for the record comes first, because the next line moves the text away.
        run.stdout_lines.push_back(out->line);
        lines.push_back({models::OutputStream::Stdout, std::move(out->line)});
      } else if (auto* err = std::get_if<process::Stderr>(&event)) {
        run.stderr_lines.push_back(err->line);
        lines.push_back({models::OutputStream::Stderr, std::move(err->line)});
      } else {
        // Lines that came in the same list ahead of the exit are handed over first. With two lines
        // and then the exit, the extension answers the lines before it is asked about the exit,
        // and an error they bring is already known there.
        co_await observe_gathered(state, context, run, lines, error_from_interrupt);
        exit_seen = true;
        co_await observe_exit(state, context, run, std::get<process::Exit>(std::move(event)), error_from_interrupt);
      }
    }
    // Hands over what this list brought before waiting for the next one; after an exit there is
    // usually nothing left, and the call returns at once.
    co_await observe_gathered(state, context, run, lines, error_from_interrupt);
  }
  // Counting a stream that ended early as a success would finalise a
  // truncated output.
  if (!exit_seen && !run.error) run.error = "ext-engine-exit-missing " + context.extension->name();
}

// The list of temporary outputs is a reference that the attempt fills while it runs, so it has to
// stay alive until this task is done. The other arguments are owned by the task.
runtime::Task<IterationOutcome> run_job_iteration(std::shared_ptr<const Context> context, JobRecord job,
                                                  storage::Extension extension, std::uint64_t iteration_index,
                                                  std::string temporary_directory,
                                                  std::vector<std::string>& temporary_outputs) {
  auto iteration = iterate(std::move(context), std::move(job), std::move(extension), iteration_index,
                           std::move(temporary_directory), temporary_outputs);
  Result<IterationOutcome> outcome = co_await std::move(iteration);
  // An error becomes an outcome here, so the caller has one type to look at, with the original
  // error kept inside Aborted.
  if (!outcome) co_return IterationOutcome{iteration_outcome::Aborted{std::move(outcome).error()}};
  co_return std::move(*outcome);
}

}  // namespace quenlo::features::ext::engine::media_file
