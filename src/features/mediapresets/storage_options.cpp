#include "features/mediapresets/storage_options.hpp"

#include <exception>

namespace quenlo::features::mediapresets::storage_options {

runtime::Task<Result<std::string>> Storage::get_presets_options() const {
  auto stored = co_await manifest_.get();
  Result<std::string> text = [&]() -> Result<std::string> {
    if (!stored) return std::unexpected(std::move(stored).error());
    try {
      return codec::dump(stored->presets_options);
    } catch (const std::exception& e) {
      return std::unexpected(Error::msg(e.what()).context("remote-config-manifest-presets-options-serialize"));
    }
  }();
  co_return with_context(std::move(text), "media-presets-options-storage-get-presets-options");
}

}  // namespace quenlo::features::mediapresets::storage_options
