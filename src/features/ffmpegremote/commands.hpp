#pragma once
// The web UI's ffmpeg commands. Each failure answers the error's full text.
#include <memory>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "features/ffmpegremote/fwd.hpp"
#include "runtime/task.hpp"
#include "service/ffmpeg/gif_showinfo_parser.hpp"

namespace quenlo::features::ffmpegremote::commands {

// Null at once; the run's output follows as "frontend-remote-ffmpeg-output".
runtime::Task<Result<void>> start(std::string task_id, std::vector<std::string> ffmpeg_args,
                                  std::shared_ptr<Executor> executor);
runtime::Task<Result<void>> kill(std::shared_ptr<Executor> executor);
runtime::Task<Result<std::string>> get_video_duration(std::string video_path, std::shared_ptr<Executor> executor);
runtime::Task<Result<service::ffmpeg::FramesMetadata>> get_gif_frames_metadata(std::string gif_path,
                                                                              std::shared_ptr<Executor> executor);

}  // namespace quenlo::features::ffmpegremote::commands
