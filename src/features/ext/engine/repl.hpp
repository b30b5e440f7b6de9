#pragma once
// The retained extension instances as the web UI sees them: the ids of the
// jobs whose instance the REPL can reach.
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::engine {

namespace repl {

class RetainedInstances;

inline constexpr std::string_view kJobIdsEvent = "ext-repl-extension-job-ids";

struct ReplExtensionJobIdsChangedEvent {
  std::vector<std::string> items;
};
template <class = void>
auto describe(codec::of<ReplExtensionJobIdsChangedEvent>) {
  return codec::record("ReplExtensionJobIdsChangedEvent",
                       codec::field("items", &ReplExtensionJobIdsChangedEvent::items));
}

// Takes the job's entry out, if any, and emits the ids left (also when there
// was none). Never fails.
void remove_job_instance(shell::App& app, RetainedInstances& instances, std::string_view job_id);

}  // namespace repl

// Emits "ext-repl-extension-job-ids" with the ids that have an entry.
void emit_repl_job_ids(shell::App& app, const repl::RetainedInstances& instances);

}  // namespace quenlo::features::ext::engine
