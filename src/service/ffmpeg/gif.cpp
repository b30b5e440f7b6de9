#include "service/ffmpeg/gif.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace quenlo::service::ffmpeg::gif {

namespace executor = osexec::executor;

runtime::Task<Result<FramesMetadata>> get_frames_metadata(Ffmpeg ffmpeg, std::string path) {
  CO_TRY(std::string program, co_await ffmpeg.executable_path());
  std::vector<std::string> own{"-i",           std::move(path), "-vf", "showinfo", "-fps_mode",
                               "passthrough", "-f",            "null", "-"};
  std::vector<std::string> args = co_await ffmpeg.base_args(std::move(own));
  // One report line per frame: room for long animations, a bound on a hung run.
  executor::CollectOptions options{.time_limit = std::chrono::minutes(2), .max_stream_bytes = std::size_t{64} << 20};
  CO_TRY_CTX(executor::SimpleCommandOutput ran,
             co_await executor::run_and_collect_output(std::move(program), std::move(args), options),
             "ffmpeg-gif-showinfo-error");
  // The status says nothing: a missing file simply reports no frame.
  FramesMetadata metadata{.frames = gif_showinfo_parser::parse(ran.stdout + ran.stderr)};
  co_return metadata;
}

}  // namespace quenlo::service::ffmpeg::gif
