#include "features/mediapresets/commands_options.hpp"

#include <exception>

namespace quenlo::features::mediapresets::commands_options {

runtime::Task<Result<std::string>> get_media_presets_options(
    std::shared_ptr<remote_config_manifest::storage::Storage> manifest) {
  auto stored = co_await manifest->get();
  Result<std::string> text = [&]() -> Result<std::string> {
    if (!stored) return std::unexpected(std::move(stored).error());
    try {
      return codec::dump(stored->presets_options);
    } catch (const std::exception& e) {
      return std::unexpected(Error::msg(e.what()).context("remote-config-manifest-presets-options-serialize"));
    }
  }();
  // The web UI gets the outermost id alone, without causes.
  if (!text) co_return fail("media-presets-options-storage-get-presets-options");
  co_return std::move(*text);
}

}  // namespace quenlo::features::mediapresets::commands_options
