/*
 * Takes a job's entry out of the retained instances and sends the ids still held to the web UI as
 * one JSON event, the whole list rather than the difference.
 */
#include "features/ext/engine/repl.hpp"

#include "features/ext/engine/state_jobs.hpp"
#include "shell/app.hpp"

namespace quenlo::features::ext::engine {

namespace repl {

void remove_job_instance(shell::App& app, RetainedInstances& instances, std::string_view job_id) {
  (void)instances.remove(job_id);
  emit_repl_job_ids(app, instances);
}

}  // namespace repl

void emit_repl_job_ids(shell::App& app, const repl::RetainedInstances& instances) {
  repl::ReplExtensionJobIdsChangedEvent event{instances.job_ids()};
  app.emit(repl::kJobIdsEvent, shell::JsonText(codec::to_json_text(event)));
}

}  // namespace quenlo::features::ext::engine
