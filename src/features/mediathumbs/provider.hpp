#pragma once
// The thumbnails of the media files: small preview images kept under the
// application cache directory.
#include <string_view>

#include "error/error.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mediathumbs {

// Relative to the application cache directory.
inline constexpr std::string_view kCacheDirectory = "previews-media";

class Provider {
 public:
  // Resolves the thumbnails directory and creates it with its parents; a
  // failure is wrapped in "mf-init-thumbs".
  runtime::Task<Result<void>> init() const;
};

}  // namespace quenlo::features::mediathumbs
