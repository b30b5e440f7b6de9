#pragma once
// What the thumbnails add to the application: every file the media-files
// handler adds asks for its thumbnail.
#include "corvane/install/setup.hpp"
#include "error/error.hpp"

namespace quenlo::features::mediathumbs {

// Every file the registered media-files handler adds from now on asks for
// its thumbnail, made with the registered ffmpeg service.
Result<void> install(const corvane::install::Setup& setup);

}  // namespace quenlo::features::mediathumbs
