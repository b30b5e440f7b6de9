#pragma once
// A still preview of an image or GIF by the program's own ffmpeg.
#include <string>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/ffmpeg/ffmpeg.hpp"

namespace quenlo::service::ffmpeg::image {

// The input scaled into 640×480 as a WebP picture at `output`, whatever that
// path's extension says. Failures: "ffmpeg-create-image-preview-error" (the
// run), "ffmpeg-create-image-preview-failed <output>" (an unsuccessful run);
// the executable's own error unchanged.
runtime::Task<Result<void>> create_image_preview(Ffmpeg ffmpeg, std::string input, std::string output,
                                                 TimeLimit limit);

}  // namespace quenlo::service::ffmpeg::image
