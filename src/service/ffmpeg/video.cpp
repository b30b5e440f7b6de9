/*
 * Takes a preview picture from a video and reads its duration line. The preview is handed to
 * run_for_picture, which judges the exit status; the duration run ignores that status and searches
 * the printed report instead.
 */
#include "service/ffmpeg/video.hpp"

#include <utility>
#include <vector>

namespace quenlo::service::ffmpeg::video {

namespace executor = osexec::executor;

runtime::Task<Result<void>> create_video_preview(Ffmpeg ffmpeg, std::string input, std::string output,
                                                 TimeLimit limit) {
  // The thumbnail filter picks one frame from each batch it reads, so a long video would yield
  // several; "-frames:v 1" ends the output after the first.
  std::vector<std::string> args{"-i", std::move(input), "-vf", "thumbnail", "-frames:v", "1", std::move(output)};
  co_return co_await run_for_picture(std::move(ffmpeg), std::move(args), limit, "ffmpeg-create-video-preview-error",
                                     "ffmpeg-create-video-preview-failed ");
}

Result<std::string> duration_line(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.find("Duration:") != std::string::npos && line.find("N/A") == std::string::npos) return line;
  return fail("ffmpeg-get-video-duration-failed-no-duration");
}

runtime::Task<Result<std::string>> get_video_duration(Ffmpeg ffmpeg, std::string path) {
  CO_TRY(std::string program, co_await ffmpeg.executable_path());
  std::vector<std::string> own{"-i", std::move(path)};
  std::vector<std::string> args = co_await ffmpeg.base_args(std::move(own));
  // ffmpeg without an output exits 1 after its report: the status says nothing.
  CO_TRY_CTX(executor::SimpleCommandOutput ran,
             co_await executor::run_and_collect_output(std::move(program), std::move(args), executor::kTrialRunOptions),
             "ffmpeg-get-video-duration-error");
  // ffmpeg prints its report on standard error, which output_lines includes after standard output.
  co_return duration_line(output_lines(ran));
}

}  // namespace quenlo::service::ffmpeg::video
