#include "features/predefinedpresets/storage.hpp"

#include "shell/app.hpp"

namespace quenlo::features::predefinedpresets::storage {

std::shared_ptr<Storage> Storage::managed(const shell::App& app) { return app.state().get<Storage>(); }

runtime::Task<Result<nlohmann::json>> Storage::get_presets(mf::MediaType type) const {
  auto config = co_await manifest_.get_predefined_presets();
  if (!config) co_return std::unexpected(std::move(config).error().context("predefined-presets-storage-get-presets"));
  switch (type) {
    case mf::MediaType::Video: co_return std::move(config->video);
    case mf::MediaType::Image: co_return std::move(config->image);
    case mf::MediaType::Gif: co_return std::move(config->gif);
    case mf::MediaType::Pdf: co_return std::move(config->pdf);
  }
  co_return nlohmann::json();
}

}  // namespace quenlo::features::predefinedpresets::storage
