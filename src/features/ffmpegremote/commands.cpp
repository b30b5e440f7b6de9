/*
 * Passes the UI's requests on to the shared Executor. Starting and killing act on the current run,
 * while the two metadata queries only borrow the executor's ffmpeg and leave that run alone. Both
 * queries check their path before ffmpeg sees it.
 */
#include "features/ffmpegremote/commands.hpp"

#include <utility>

#include "features/ffmpegremote/executor.hpp"
#include "service/ffmpeg/gif.hpp"
#include "service/ffmpeg/video.hpp"
#include "utils/system_path.hpp"

namespace quenlo::features::ffmpegremote::commands {

runtime::Task<Result<void>> start(std::string task_id, std::vector<std::string> ffmpeg_args,
                                  std::shared_ptr<Executor> executor) {
  // Only schedules the run, so success here does not mean that ffmpeg started; a failure to start
  // is reported through the app instead.
  executor->start(std::move(task_id), std::move(ffmpeg_args));
  co_return Result<void>{};
}

runtime::Task<Result<void>> kill(std::shared_ptr<Executor> executor) {
  co_await executor->kill();
  co_return Result<void>{};
}

runtime::Task<Result<std::string>> get_video_duration(std::string video_path, std::shared_ptr<Executor> executor) {
  // The message copies the path, which is moved away only after the check has passed.
  CO_TRY_VOID_CTX(utils::check_system_path(video_path), "ffmpegremote-path-refused path=" + video_path);
  co_return co_await service::ffmpeg::video::get_video_duration(executor->ffmpeg(), std::move(video_path));
}

runtime::Task<Result<service::ffmpeg::FramesMetadata>> get_gif_frames_metadata(std::string gif_path,
                                                                              std::shared_ptr<Executor> executor) {
  CO_TRY_VOID_CTX(utils::check_system_path(gif_path), "ffmpegremote-path-refused path=" + gif_path);
  co_return co_await service::ffmpeg::gif::get_frames_metadata(executor->ffmpeg(), std::move(gif_path));
}

}  // namespace quenlo::features::ffmpegremote::commands
