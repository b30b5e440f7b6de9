#pragma once
// What a job run reads besides its own description: the application, the
// engine's tables (with the extensions database), the stores and the
// output-name provider. Whoever starts jobs builds it once; the engine knows
// nothing of the side that owns the files.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "features/deps/fwd.hpp"
#include "features/ext/engine/output_files.hpp"
#include "features/ext/jsbridge/fwd.hpp"
#include "features/mediapresets/fwd.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::engine {

class State;

struct Context {
  shell::App* app = nullptr;
  std::shared_ptr<State> state;
  std::shared_ptr<const usersettings::storage::Storage> user_settings;
  std::shared_ptr<const mediapresets::storage::Storage> media_presets;
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest;
  std::shared_ptr<const deps::provider::Provider> dependencies;
  // Hands out no name that another listed file holds.
  std::shared_ptr<const mf::output_file::Provider> output_names;
  // The paths no output of the job on this input may take at the time of
  // asking: the other listed files' inputs and their jobs' outputs.
  std::function<Result<mf::output_file::HeldNames>(const std::string& input)> held_paths;
  // Engines loaded ahead for the jobs' instances; none: each job loads its own.
  std::shared_ptr<jsbridge::SpareEngines> spares;
};

// The output steps' view of one job: its settings as they were at admission,
// the engine's tables and the context's stores.
class JobHost final : public output_files::Host {
 public:
  JobHost(std::shared_ptr<const Context> context, const JobRecord& job);

  shell::App& app() const override;
  const mf::output_file::Provider& provider() const override;
  Result<std::optional<mf::CurrentFileParams>> per_file_params(std::string_view job_id) const override;
  Result<std::optional<mf::CurrentFileParams>> per_file_params_override(std::string_view job_id) const override;
  runtime::Task<Result<mf::CurrentFileParams>> selected_file_params() const override;
  runtime::Task<bool> enable_copy_fs_metadata() const override;
  Result<void> set_predicted_outputs(const std::string& job_id, std::vector<std::string> paths) override;
  Result<void> set_execution_presets(const std::string& job_id, std::uint64_t iteration,
                                     nlohmann::json presets) override;
  runtime::Task<void> record_trace(const JobRecord& job, std::string extension_name,
                                   debug_traces::InnerEvent event) override;
  Result<mf::output_file::HeldNames> held_paths(const std::string& input) const override;
  runtime::Task<Result<void>> record_outputs(const JobRecord& job, const std::string& extension_name,
                                             const std::vector<OutputFileInfo>& outputs) override;

 private:
  std::shared_ptr<const Context> context_;
  std::optional<mf::CurrentFileParams> file_params_;
  std::optional<mf::CurrentFileParams> file_params_override_;
};

}  // namespace quenlo::features::ext::engine
