#pragma once
// Frame timings of a GIF by the program's own ffmpeg.
#include <string>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/ffmpeg/ffmpeg.hpp"
#include "service/ffmpeg/gif_showinfo_parser.hpp"

namespace quenlo::service::ffmpeg::gif {

// Every frame's index, duration and size from ffmpeg's showinfo filter; a
// file that gives none (a missing one too) answers no frames. Failures:
// "ffmpeg-gif-showinfo-error" (the run); the executable's own error unchanged.
runtime::Task<Result<FramesMetadata>> get_frames_metadata(Ffmpeg ffmpeg, std::string path);

}  // namespace quenlo::service::ffmpeg::gif
