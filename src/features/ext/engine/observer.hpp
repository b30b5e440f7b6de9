#pragma once
// What becomes of each line a stage's process writes: it is traced, handed
// to the extension, and the answer turns into the job's progress or the
// stage's error.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/ext/jsbridge/fwd.hpp"
#include "features/ext/jsbridge/models/extension_models.hpp"
#include "runtime/task.hpp"
#include "service/osexec/fwd.hpp"

namespace quenlo::features::ext::engine {

class State;

namespace observer {

using Files = std::optional<std::map<std::string, std::string>>;

// What the lines of every stage of one attempt share.
struct LineContext {
  std::string job_id;
  std::string input_file_path;
  std::shared_ptr<jsbridge::JsExtension> extension;
  jsbridge::models::InputParams params;
  Files files;
};

// One stage's run, kept by the iteration: it appends each line to the list of
// its stream before handing it over here; the observer sets `error` at most
// once per stage.
struct StageRun {
  JobStage stage;
  jsbridge::models::Stage js_stage;
  debug_traces::ExecutionInfo execution_info;
  const service::osexec::process::Process* process = nullptr;  // none: nothing to stop
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  std::optional<std::string> error;
};

// Progress answers update the running job through the updater, "skip" does
// nothing; an "error" answer gives back its text.
runtime::Task<std::optional<std::string>> apply_line_result(jsbridge::models::OnNewLineResult result,
                                                            std::shared_ptr<State> state, std::string job_id,
                                                            std::string input_file_path, JobStage stage);

// Asks the process to stop and returns once the request is queued.
runtime::Task<void> stop_process(const service::osexec::process::Process& process);

// The most lines handed to the extension in one visit: the visit holds the
// instance's thread, which the REPL shares.
inline constexpr std::size_t kLinesPerVisit = 64;

// Lines in arrival order, each with its trace and, unless the stage has
// already failed, the extension's answer, its trace and its effect. The first
// error answer becomes the stage's error and stops the process; later lines
// are only traced. The extension gets the lines several to a visit of its
// thread. Traces are queued for the trace writer, never awaited here.
runtime::Task<void> observe_lines(std::shared_ptr<State> state, const LineContext& context, StageRun& run,
                                  std::vector<jsbridge::models::ProcessOutput> lines);
// One line, as observe_lines.
runtime::Task<void> observe_line(std::shared_ptr<State> state, const LineContext& context, StageRun& run,
                                 jsbridge::models::ProcessOutput line);

}  // namespace observer
}  // namespace quenlo::features::ext::engine
