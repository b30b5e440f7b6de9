/*
 * Serves one media type's presets by asking the held manifest store for the whole preset section
 * and moving out the matching member, so nothing is cached here between calls.
 */
#include "features/predefinedpresets/storage.hpp"

#include "features/remote_config_manifest/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::predefinedpresets::storage {

Storage::Storage(remote_config_manifest::storage::Storage manifest)
    : manifest_(std::make_shared<const remote_config_manifest::storage::Storage>(std::move(manifest))) {}

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

runtime::Task<Result<nlohmann::json>> Storage::get_presets(mf::MediaType type) const {
  CO_TRY_CTX(remote_config_manifest::PredefinedPresetsConfig config, co_await manifest_->get_predefined_presets(),
             "predefined-presets-storage-get-presets");
  switch (type) {
    case mf::MediaType::Video: co_return std::move(config.video);
    case mf::MediaType::Image: co_return std::move(config.image);
    case mf::MediaType::Gif: co_return std::move(config.gif);
    case mf::MediaType::Pdf: co_return std::move(config.pdf);
  }
  // A media type outside the four cases yields JSON null rather than an error, so callers see a
  // successful result with no presets.
  co_return nlohmann::json();
}

}  // namespace quenlo::features::predefinedpresets::storage
