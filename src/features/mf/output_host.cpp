/*
 * Forwards the requests of a job's output steps to the media-files handler, which leads on to its
 * stores, its per-file parameters and the engine's tables. The host keeps no state but the shared
 * handler, so a call finds whatever the handler holds at that moment.
 */
#include "features/mf/output_host.hpp"

#include <utility>

#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::mf {

OutputHost::OutputHost(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

shell::App& OutputHost::app() const { return handler_->app(); }

// The caller gets a reference and no share in the provider, so it must not use it after the
// handler, which this host keeps alive, has gone.
const output_file::Provider& OutputHost::provider() const { return *handler_->stores().output_files; }

// An empty optional is a successful answer, distinct from the error of a failed lookup.
Result<std::optional<CurrentFileParams>> OutputHost::per_file_params(std::string_view job_id) const {
  return handler_->get_per_file_params(job_id);
}

Result<std::optional<CurrentFileParams>> OutputHost::per_file_params_override(std::string_view job_id) const {
  return handler_->get_per_file_params_override(job_id);
}

runtime::Task<Result<CurrentFileParams>> OutputHost::selected_file_params() const {
  return handler_->stores().media_presets->get_selected_file_params();
}

runtime::Task<bool> OutputHost::enable_copy_fs_metadata() const {
  return handler_->stores().user_settings->get(usersettings::settings::enable_copy_fs_metadata);
}

Result<void> OutputHost::set_predicted_outputs(const std::string& job_id, std::vector<std::string> paths) {
  return handler_->engine()->predicted_outputs.set(job_id, std::move(paths));
}

// Filed under the iteration as well as the job id, whereas predicted outputs are filed under the
// job id alone.
Result<void> OutputHost::set_execution_presets(const std::string& job_id, std::uint64_t iteration,
                                               nlohmann::json presets) {
  return handler_->engine()->execution_presets.set(job_id, iteration, std::move(presets));
}

// Returns the engine's task without awaiting it, so no frame of this method keeps `job` or the
// host alive while that task runs.
runtime::Task<void> OutputHost::record_trace(const ext::engine::JobRecord& job, std::string extension_name,
                                             ext::engine::debug_traces::InnerEvent event) {
  return ext::engine::record_trace(*handler_->engine(), job.input_file_path, job.id, std::move(extension_name),
                                   std::move(event));
}

Result<std::vector<std::string>> OutputHost::held_paths(const std::string& input) const {
  output_file::HeldNames held = TRY(handler_->held_output_names(input));
  return std::move(held.paths);
}

}  // namespace quenlo::features::mf
