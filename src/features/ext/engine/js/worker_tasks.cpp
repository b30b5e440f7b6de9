/*
 * Turns what arrives on a job's two channels into debug traces and queues them for the database.
 * Both tasks have the same loop: wait for a message, join it with the job's path, id and extension
 * name, queue the result, wait again. They own the strings and a share of the context, because
 * they go on running after the call that spawned them has returned.
 */
#include "features/ext/engine/js/worker_tasks.hpp"

#include <optional>
#include <utility>

#include "features/ext/engine/context.hpp"
#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/engine/state.hpp"

namespace quenlo::features::ext::engine::js {

using debug_traces::DebugTrace;
using debug_traces::InnerEvent;
using debug_traces::LogEntry;

runtime::Task<void> console_writer_task(runtime::Receiver<LogEntry> entries, std::shared_ptr<const Context> context,
                                        std::string input_file_path, std::string job_id,
                                        std::string extension_name) {
  while (true) {
    std::optional<LogEntry> entry = co_await entries.recv();
    if (!entry) break;
    InnerEvent event{InnerEvent::ExtensionConsoleLog{std::move(*entry)}};
    std::vector<quenlo::Result<DebugTrace>> traces;
    // The identity strings are passed without a move because the next line needs them again. A
    // trace that could not be made travels on as an error in the list.
    traces.push_back(DebugTrace::make(input_file_path, job_id, extension_name, std::move(event)));
    debug_traces::queue_traces(context->state->database(), *context->app, std::move(traces));
  }
}

runtime::Task<void> trace_writer_task(runtime::Receiver<std::vector<InnerEvent>> events,
                                      std::shared_ptr<const Context> context, std::string input_file_path,
                                      std::string job_id, std::string extension_name) {
  while (true) {
    std::optional<std::vector<InnerEvent>> batch = co_await events.recv();
    if (!batch) break;
    std::vector<quenlo::Result<DebugTrace>> traces;
    traces.reserve(batch->size());
    // The events are moved out of the batch, which is not used again.
    for (InnerEvent& event : *batch)
      traces.push_back(DebugTrace::make(input_file_path, job_id, extension_name, std::move(event)));
    debug_traces::queue_traces(context->state->database(), *context->app, std::move(traces));
  }
}

}  // namespace quenlo::features::ext::engine::js
