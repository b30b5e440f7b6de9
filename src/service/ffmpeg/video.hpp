#pragma once
// Video runs of the program's own ffmpeg: a preview frame and the duration.
#include <string>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/ffmpeg/ffmpeg.hpp"

namespace quenlo::service::ffmpeg::video {

// One frame of the input, chosen by ffmpeg's thumbnail filter, written
// unscaled to `output` (a ".jpg" path). Failures:
// "ffmpeg-create-video-preview-error" (the run), "ffmpeg-create-video-preview-failed
// <output>" (an unsuccessful run); the executable's own error unchanged.
runtime::Task<Result<void>> create_video_preview(Ffmpeg ffmpeg, std::string input, std::string output,
                                                 TimeLimit limit);

// The first line of ffmpeg's report on `path` that holds "Duration:" and no
// "N/A", as it stands. Failures: "ffmpeg-get-video-duration-error" (the
// run), "ffmpeg-get-video-duration-failed-no-duration".
runtime::Task<Result<std::string>> get_video_duration(Ffmpeg ffmpeg, std::string path);

// The duration line of a run's output lines (see get_video_duration).
Result<std::string> duration_line(const std::vector<std::string>& lines);

}  // namespace quenlo::service::ffmpeg::video
