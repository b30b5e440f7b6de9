/*
 * Builds the ffmpeg arguments for a small WebP preview of an image and leaves the run and its
 * error texts to run_for_picture.
 */
#include "service/ffmpeg/image.hpp"

#include <utility>
#include <vector>

namespace quenlo::service::ffmpeg::image {

// The scale filter keeps the aspect ratio and fits the picture to the box: 1280x720 has factors
// 0.5 and 0.67, the smaller wins, and the result is 640x360. A smaller input is enlarged, 320x240
// to 640x480. The pixel format yuva420p has an alpha plane, so transparency survives.
runtime::Task<Result<void>> create_image_preview(Ffmpeg ffmpeg, std::string input, std::string output,
                                                 TimeLimit limit) {
  // "-f webp": the previews are named ".gif", which would pick the GIF muxer,
  // and that refuses a WebP stream.
  std::vector<std::string> own{"-i",
                               std::move(input),
                               "-vf",
                               "scale=w=640:h=480:force_original_aspect_ratio=decrease",
                               "-c:v",
                               "libwebp",
                               "-pix_fmt",
                               "yuva420p",
                               "-compression_level",
                               "0",
                               "-quality",
                               "13",
                               "-update",
                               "true",
                               "-f",
                               "webp",
                               std::move(output)};
  co_return co_await run_for_picture(std::move(ffmpeg), std::move(own), limit, "ffmpeg-create-image-preview-error",
                                     "ffmpeg-create-image-preview-failed ");
}

}  // namespace quenlo::service::ffmpeg::image
