#pragma once
// Which download location and checksum apply to this system, and the
// checksum of a file as the dependencies record it.
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "features/remote_config_manifest/models.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::deps::download_metadata {

// Borrows its texts from the dependency it was made from.
struct DownloadMetadata {
  std::string_view url;
  std::string_view fallback_url;
  std::string_view sha256;  // of the unpacked executable
};

// This system always takes the regular fields: the legacy ones exist for
// systems this build does not run on, and are ignored even when all are set.
DownloadMetadata resolve(const remote_config_manifest::ExecutableDependency& dependency);

// SHA-256 of the file as 64 lower-case hex digits, streamed through one
// buffer on the blocking pool. Fails with "deps-checksum-open path=…",
// "deps-checksum-read path=…", or "deps-checksum-file-empty path=…": an empty
// file never has a checksum.
runtime::Task<Result<std::string>> file_sha256(std::string path);

// Two SHA-256 texts name the same digest (ASCII case ignored).
bool same_sha256(std::string_view a, std::string_view b);

}  // namespace quenlo::features::deps::download_metadata
