/*
 * Collects output paths from two engine tables: the predictions as they stand, and the job table,
 * matched by id with the listed files.
 */
#include "features/mf/own_outputs.hpp"

#include <variant>

#include "features/ext/engine/state.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"

namespace quenlo::features::mf {

std::vector<std::string> predicted_output_files(const Handler& handler) {
  return handler.engine()->predicted_outputs.all();
}

std::vector<std::string> listed_output_files(const Handler& handler) {
  const auto files = handler.snapshot_files();
  const auto jobs = handler.engine()->jobs.get_raw();
  std::vector<std::string> paths;
  for (const auto& [id, file] : files) {
    const auto job = jobs.find(id);
    // A listed file without a job has placed nothing and is passed over.
    if (job == jobs.end()) continue;
    const auto* completed = std::get_if<ext::engine::Job::Completed>(&job->second.state);
    // A completed job may still lack shared values or an output list, so each is tested before the
    // loop dereferences it.
    if (!completed || !completed->shared_values || !completed->shared_values->output_files) continue;
    for (const auto& output : *completed->shared_values->output_files) paths.push_back(output.path);
  }
  return paths;
}

}  // namespace quenlo::features::mf
