// Apart from the pass, so that what links the pass alone does not pull in
// the whole job run.
#include "features/ext/engine/media_file.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/trigger.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::features::mf::trigger {

void spawn_job_task(std::shared_ptr<Handler> handler, ext::engine::JobRecord job, ext::storage::Extension extension) {
  runtime::spawn(ext::engine::media_file::run_job_task(std::move(handler), std::move(job), std::move(extension)));
}

}  // namespace quenlo::features::mf::trigger
