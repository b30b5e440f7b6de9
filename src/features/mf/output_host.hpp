/*
 * Implements the engine's abstract output-file interface on top of the handler, so code that holds
 * a Host needs no knowledge of Handler.
 */
#pragma once
// The output steps of a job reach the media-files side through this: the
// handler's stores, per-file settings and engine tables.
#include <memory>

#include "features/ext/engine/output_files.hpp"

namespace quenlo::features::mf {

// A declaration is enough for the shared_ptr member; the .cpp includes the full type before it
// calls into it.
class Handler;

class OutputHost final : public ext::engine::output_files::Host {
 public:
  // `handler` must not be null: the methods dereference it without a check.
  explicit OutputHost(std::shared_ptr<Handler> handler);

  shell::App& app() const override;
  const output_file::Provider& provider() const override;
  Result<std::optional<CurrentFileParams>> per_file_params(std::string_view job_id) const override;
  Result<std::optional<CurrentFileParams>> per_file_params_override(std::string_view job_id) const override;
  runtime::Task<Result<CurrentFileParams>> selected_file_params() const override;
  runtime::Task<bool> enable_copy_fs_metadata() const override;
  Result<void> set_predicted_outputs(const std::string& job_id, std::vector<std::string> paths) override;
  Result<void> set_execution_presets(const std::string& job_id, std::uint64_t iteration,
                                     nlohmann::json presets) override;
  runtime::Task<void> record_trace(const ext::engine::JobRecord& job, std::string extension_name,
                                   ext::engine::debug_traces::InnerEvent event) override;
  Result<std::vector<std::string>> held_paths(const std::string& input) const override;

 private:
  // Shared, so the handler lives at least as long as this host. A handler that owned its host in
  // turn would make a cycle that frees neither.
  std::shared_ptr<Handler> handler_;
};

}  // namespace quenlo::features::mf
