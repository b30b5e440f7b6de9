/*
 * Forwards to the manifest store and returns its result unchanged; the shared pointer taken by
 * value keeps the store alive across suspension.
 */
#include "features/remote_config_manifest/commands.hpp"

namespace quenlo::features::remote_config_manifest::commands {

runtime::Task<Result<storage::ResultSizeExplanationBannerConfig>> get_result_size_explanation_banner_config(
    std::shared_ptr<storage::Storage> storage) {
  co_return co_await storage->get_result_size_explanation_banner_config();
}

}  // namespace quenlo::features::remote_config_manifest::commands
