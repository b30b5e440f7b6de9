#include "features/ext/engine/observer.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/ext/jsbridge/callbacks.hpp"
#include "features/ext/jsbridge/functions.hpp"
#include "service/osexec/process.hpp"

namespace quenlo::features::ext::engine::observer {

namespace {

namespace models = jsbridge::models;
using debug_traces::DebugTrace;
using debug_traces::InnerEvent;

InnerEvent line_event(const StageRun& run, const models::ProcessOutput& line) {
  if (line.stream == models::OutputStream::Stdout) {
    return InnerEvent{InnerEvent::ExtensionStageProcessStdoutLine{run.stage, run.execution_info, line.line}};
  }
  return InnerEvent{InnerEvent::ExtensionStageProcessStderrLine{run.stage, run.execution_info, line.line}};
}

InnerEvent result_event(const StageRun& run, const models::ProcessOutput& line, const models::OnNewLineResult& result) {
  if (line.stream == models::OutputStream::Stdout) {
    return InnerEvent{
        InnerEvent::ExtensionStageProcessStdoutLineHandlingResult{run.stage, run.execution_info, line.line, result}};
  }
  return InnerEvent{
      InnerEvent::ExtensionStageProcessStderrLineHandlingResult{run.stage, run.execution_info, line.line, result}};
}

// Queued, not awaited: the writer keeps the lines' order and stores them in
// batches; a trace that cannot be stored is reported by the writer and the
// line is handled all the same. The job's end waits for them.
void queue_trace(const State& state, const LineContext& context, InnerEvent event) {
  std::vector<quenlo::Result<DebugTrace>> traces;
  traces.push_back(
      DebugTrace::make(context.input_file_path, context.job_id, context.extension->name(), std::move(event)));
  debug_traces::queue_traces(state.database(), state.app(), std::move(traces));
}

// A failed call of any kind answers "error"; the cause stays out of the text,
// as the invocation trace records it.
models::OnNewLineResult answer_of(Result<models::OnNewLineResult> answer, const jsbridge::JsExtension& extension) {
  if (!answer) return models::OnNewLineResult{models::on_new_line::Failed{"ext-engine-stderr " + extension.name()}};
  return std::move(*answer);
}

bool reports_progress(const models::OnNewLineResult& result) {
  return std::holds_alternative<models::on_new_line::ProgressIndeterminate>(result) ||
         std::holds_alternative<models::on_new_line::Progress>(result);
}

// Built in place in the job: GCC 12 at -O3 takes an Indeterminate progress
// moved through an optional for a read of an uninitialised float.
JobProgress progress_of(const models::OnNewLineResult& result) {
  // The extension's percentage as given: values outside 0..100 are its business.
  if (const auto* p = std::get_if<models::on_new_line::Progress>(&result)) return JobProgress{p->percentage};
  return JobProgress{Indeterminate{}};
}

}  // namespace

runtime::Task<std::optional<std::string>> apply_line_result(models::OnNewLineResult result,
                                                            std::shared_ptr<State> state, std::string job_id,
                                                            std::string input_file_path, JobStage stage) {
  if (auto* failed = std::get_if<models::on_new_line::Failed>(&result)) co_return std::move(failed->error);
  if (!reports_progress(result)) co_return std::nullopt;
  Job job{Job::Running{job_id, std::move(input_file_path), progress_of(result), std::move(stage)}};
  updater::update_progress(state, std::move(job_id), std::move(job));
  co_return std::nullopt;
}

runtime::Task<void> stop_process(const service::osexec::process::Process& process) { co_await process.kill(); }

runtime::Task<void> observe_lines(std::shared_ptr<State> state, const LineContext& context, StageRun& run,
                                  std::vector<models::ProcessOutput> lines) {
  std::size_t next = 0;
  while (next < lines.size()) {
    // One error per stage: after it the process has already been asked to
    // stop, and the lines are only traced.
    if (run.error) {
      for (; next < lines.size(); ++next) queue_trace(*state, context, line_event(run, lines[next]));
      break;
    }
    const std::size_t end = std::min(lines.size(), next + kLinesPerVisit);
    std::vector<models::ProcessOutput> handed(lines.begin() + static_cast<std::ptrdiff_t>(next),
                                              lines.begin() + static_cast<std::ptrdiff_t>(end));
    auto handing = jsbridge::callbacks::on_new_lines(std::move(handed), context.extension, run.js_stage,
                                                     context.params, context.files);
    std::vector<jsbridge::callbacks::LineAnswer> answers = co_await std::move(handing);
    for (jsbridge::callbacks::LineAnswer& answer : answers) {
      const models::ProcessOutput& line = lines[next++];
      queue_trace(*state, context, line_event(run, line));
      if (answer.invocation) {
        auto sending = jsbridge::functions::send_trace(context.extension, std::move(*answer.invocation));
        co_await std::move(sending);
      }
      models::OnNewLineResult result = answer_of(std::move(answer.value), *context.extension);
      queue_trace(*state, context, result_event(run, line, result));

      auto applying = apply_line_result(std::move(result), state, context.job_id, context.input_file_path, run.stage);
      std::optional<std::string> error = co_await std::move(applying);
      if (!error) continue;
      run.error = std::move(error);
      if (run.process != nullptr) co_await stop_process(*run.process);
    }
  }
}

runtime::Task<void> observe_line(std::shared_ptr<State> state, const LineContext& context, StageRun& run,
                                 models::ProcessOutput line) {
  std::vector<models::ProcessOutput> lines;
  lines.push_back(std::move(line));
  co_await observe_lines(std::move(state), context, run, std::move(lines));
}

}  // namespace quenlo::features::ext::engine::observer
