#include "features/mediapresets/commands_options.hpp"

namespace quenlo::features::mediapresets::commands_options {

runtime::Task<Result<std::string>> get_media_presets_options(std::shared_ptr<storage_options::Storage> storage) {
  auto text = co_await storage->get_presets_options();
  // The short form: the web UI gets the outermost id, without causes.
  if (!text) co_return fail(text.error().message());
  co_return std::move(*text);
}

}  // namespace quenlo::features::mediapresets::commands_options
