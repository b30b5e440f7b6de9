#pragma once
// The two tasks that hand what a job's extension instance produces inside its
// JavaScript calls to the database's trace writer. Each runs until its
// channel closes (every sender gone, nothing left queued) and queues every
// message in arrival order without waiting for it to be stored.
#include <memory>
#include <string>
#include <vector>

#include "features/ext/engine/context_fwd.hpp"
#include "features/ext/engine/debug_traces/trace_events.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::ext::engine::js {

// One trace per console line.
runtime::Task<void> console_writer_task(runtime::Receiver<debug_traces::LogEntry> entries,
                                        std::shared_ptr<const Context> context, std::string input_file_path,
                                        std::string job_id, std::string extension_name);

// One trace per event; each received list stays together in one transaction.
runtime::Task<void> trace_writer_task(runtime::Receiver<std::vector<debug_traces::InnerEvent>> events,
                                      std::shared_ptr<const Context> context, std::string input_file_path,
                                      std::string job_id, std::string extension_name);

}  // namespace quenlo::features::ext::engine::js
