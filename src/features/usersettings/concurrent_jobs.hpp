#pragma once
// How many jobs of one media type may run at once: the user's count, else the
// remote manifest's default. Reads two stores, so it takes both.
#include <cstdint>

#include "features/mf/types/media.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::usersettings {

namespace storage {
class Storage;
}

// The stored count (0 included), else the manifest's default. A stored value
// that does not read is reported ("user-settings-get-concurrent-jobs-error").
runtime::Task<std::uint64_t> concurrent_jobs(storage::Storage settings,
                                             remote_config_manifest::storage::Storage manifest, mf::MediaType type);
// The manifest's default for the media type; without a readable manifest 1,
// reported as "user-settings-get-default-concurrent-jobs-error".
runtime::Task<std::uint64_t> default_concurrent_jobs(const shell::App* app,
                                                     remote_config_manifest::storage::Storage manifest,
                                                     mf::MediaType type);

}  // namespace quenlo::features::usersettings
