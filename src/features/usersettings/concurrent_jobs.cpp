/*
 * Resolves a job count in two steps: the user's stored value first, then the manifest's figure for
 * the same media type. Neither step passes an error on, so callers receive a usable number even
 * when both stores fail to read.
 */
#include "features/usersettings/concurrent_jobs.hpp"

#include <utility>

#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "shell/app.hpp"

namespace quenlo::features::usersettings {

runtime::Task<std::uint64_t> default_concurrent_jobs(const shell::App* app,
                                                     remote_config_manifest::storage::Storage manifest,
                                                     mf::MediaType type) {
  auto section = co_await manifest.get_media_type_default_concurrent_jobs();
  if (!section) {
    app->report_error("user-settings-get-default-concurrent-jobs-error", section.error());
    co_return 1;
  }
  switch (type) {
    case mf::MediaType::Video: co_return section->video;
    case mf::MediaType::Image: co_return section->image;
    case mf::MediaType::Gif: co_return section->gif;
    case mf::MediaType::Pdf: co_return section->pdf;
  }
  co_return 1;
}

runtime::Task<std::uint64_t> concurrent_jobs(storage::Storage settings,
                                             remote_config_manifest::storage::Storage manifest, mf::MediaType type) {
  auto read = co_await settings.read(settings::media_type_concurrent_jobs, type);
  // The outer test asks whether the read worked, the inner one whether a value exists. A stored 0
  // passes both and is returned as 0.
  if (read && *read) co_return **read;
  if (!read) settings.app().report_error("user-settings-get-concurrent-jobs-error", read.error());
  // Reached for an unset value and for a failed read alike.
  co_return co_await default_concurrent_jobs(&settings.app(), std::move(manifest), type);
}

}  // namespace quenlo::features::usersettings
