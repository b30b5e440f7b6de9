/*
 * Answers what the output steps ask about one job. The job's file parameters come from copies
 * taken when the host is built, and the other calls go through the shared Context to its stores,
 * its callback or the tables in the engine's State. The Context is held by shared_ptr and so lives
 * as long as the host, but its pointers are used without a null check, so whoever fills it must
 * set them first.
 */
#include "features/ext/engine/context.hpp"

#include <utility>

#include "features/ext/engine/jobs_history.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/engine/updater.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/usersettings/storage.hpp"

namespace quenlo::features::ext::engine {

// The parameters are copied, so the record need not outlive this call and later changes to it do
// not show here.
JobHost::JobHost(std::shared_ptr<const Context> context, const JobRecord& job)
    : context_(std::move(context)), file_params_(job.file_params), file_params_override_(job.file_params_override) {}

shell::App& JobHost::app() const { return *context_->app; }

const mf::output_file::Provider& JobHost::provider() const { return *context_->output_names; }

// The job id is ignored: a host serves one job, whose copy is the answer.
Result<std::optional<mf::CurrentFileParams>> JobHost::per_file_params(std::string_view) const { return file_params_; }

Result<std::optional<mf::CurrentFileParams>> JobHost::per_file_params_override(std::string_view) const {
  return file_params_override_;
}

runtime::Task<Result<mf::CurrentFileParams>> JobHost::selected_file_params() const {
  return context_->media_presets->get_selected_file_params();
}

runtime::Task<bool> JobHost::enable_copy_fs_metadata() const {
  return context_->user_settings->get(usersettings::settings::enable_copy_fs_metadata);
}

void JobHost::set_predicted_outputs(const std::string& job_id, std::vector<std::string> paths) {
  context_->state->predicted_outputs.set(job_id, std::move(paths));
}

void JobHost::set_execution_presets(const std::string& job_id, std::uint64_t iteration, nlohmann::json presets) {
  context_->state->execution_presets.set(job_id, iteration, std::move(presets));
}

runtime::Task<void> JobHost::record_trace(const JobRecord& job, std::string extension_name,
                                          debug_traces::InnerEvent event) {
  return engine::record_trace(*context_->state, job.input_file_path, job.id, std::move(extension_name),
                              std::move(event));
}

Result<mf::output_file::HeldNames> JobHost::held_paths(const std::string& input) const {
  // Without a callback no path counts as held. The test must come first, since calling an empty
  // std::function throws.
  if (!context_->held_paths) return mf::output_file::HeldNames{};
  return context_->held_paths(input);
}

runtime::Task<Result<void>> JobHost::record_outputs(const JobRecord& job, const std::string& extension_name,
                                                    const std::vector<OutputFileInfo>& outputs) {
  // The status is fixed to "success", so only a run that succeeded belongs here.
  return jobs_history::upsert_job_synced(outputs, context_->state, job, extension_name, "success", std::nullopt);
}

}  // namespace quenlo::features::ext::engine
