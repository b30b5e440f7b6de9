#pragma once
// The web UI's commands that start processing, re-send the queue's state and
// cancel files.
#include <memory>
#include <string>

#include "corvane/config/fwd.hpp"
#include "error/error.hpp"
#include "features/mf/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf::commands {

// The bottom bar's start button. A failure answers its text, except a missing
// extension variable, for which the user already has a notice. Outside the
// main window a failure is also shown as a toast.
runtime::Task<Result<void>> trigger_processing(std::shared_ptr<Handler> handler,
                                               std::shared_ptr<const corvane::config::models::QuenloConfig> config,
                                               std::string window);
// Sends the three last state events again.
runtime::Task<Result<void>> force_request_media_files_state(std::shared_ptr<Handler> handler);
runtime::Task<Result<void>> cancel_all_files(bool force, std::shared_ptr<Handler> handler);
// A running file's job stops and, with force, the file leaves the list; any
// other file leaves the list. An unknown id changes nothing.
runtime::Task<Result<void>> cancel_single_file(std::string id, bool force, std::shared_ptr<Handler> handler);

}  // namespace quenlo::features::mf::commands
