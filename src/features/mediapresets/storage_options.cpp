/*
 * Serves the manifest's presets options as text: get_presets_options awaits the stored manifest,
 * dump_options turns its options into JSON, and a failure of either step comes back under the same
 * context.
 */
#include "features/mediapresets/storage_options.hpp"

#include <exception>

#include "features/remote_config_manifest/storage.hpp"

namespace quenlo::features::mediapresets::storage_options {

Storage::Storage(remote_config_manifest::storage::Storage manifest)
    : manifest_(std::make_shared<const remote_config_manifest::storage::Storage>(std::move(manifest))) {}

namespace {

// An exception thrown while dumping becomes a failed Result here, so the coroutine can pass it on
// like a failed read.
Result<std::string> dump_options(const nlohmann::json& options) {
  try {
    return codec::dump(options);
  } catch (const std::exception& e) {
    return fail(Error::msg(e.what()).context("remote-config-manifest-presets-options-serialize"));
  }
}

}  // namespace

runtime::Task<Result<std::string>> Storage::get_presets_options() const {
  constexpr std::string_view kContext = "media-presets-options-storage-get-presets-options";
  CO_TRY_CTX(const remote_config_manifest::RemoteConfigManifest stored, co_await manifest_->get(), kContext);
  CO_TRY_CTX(std::string text, dump_options(stored.presets_options), kContext);
  co_return text;
}

}  // namespace quenlo::features::mediapresets::storage_options
