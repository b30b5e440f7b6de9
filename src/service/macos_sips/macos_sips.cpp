/*
 * Makes a JPEG of a document's first page by running the tool through the executor. The first call
 * probes the program and stores its path in a cache shared by copies of the Sips object; later
 * calls go straight to the run. Whether a picture exists afterwards decides between failure and an
 * answer, and the outcome of the run then decides between the output path and the error marker.
 */
#include "service/macos_sips/macos_sips.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "service/ffmpeg/ffmpeg.hpp"
#include "service/osexec/executor.hpp"

namespace quenlo::service::macos_sips {

namespace executor = osexec::executor;

struct Sips::Cache {
  std::mutex mutex;
  std::optional<std::string> path;
};

Sips::Sips(std::string program) : program_(std::move(program)), cache_(std::make_shared<Cache>()) {}

namespace {

// The tool's path once it answered its probe.
runtime::Task<Result<std::string>> probed(std::string program) {
  std::vector<std::string> args{"--help"};
  CO_TRY_CTX(executor::SimpleCommandOutput ran,
             co_await executor::run_and_collect_output(program, std::move(args), executor::kTrialRunOptions),
             "sips-executable-not-found");
  if (!ran.success) co_return fail("sips-executable-error");
  co_return program;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

runtime::Task<Result<std::string>> create_image_preview(Sips sips, std::string input, std::string output,
                                                       std::string format,
                                                       std::optional<std::chrono::milliseconds> limit) {
  if (format != "jpeg") co_return fail("sips-unavailable-outside-macos");
  std::optional<std::string> cached;
  {
    // The lock covers just the copy and is not held across a co_await. Two first calls may
    // therefore both probe, each storing the path it found.
    std::lock_guard lock(sips.cache_->mutex);
    cached = sips.cache_->path;
  }
  if (!cached) {
    CO_TRY(std::string found, co_await probed(sips.program_));
    std::lock_guard lock(sips.cache_->mutex);
    sips.cache_->path = found;
    cached = std::move(found);
  }

  // pdftoppm names its picture after a prefix: "<prefix>.jpg".
  const std::string prefix = output.ends_with(".jpeg") ? output.substr(0, output.size() - 5) : output;
  // For "a.jpeg" the prefix is "a" and the tool writes "a.jpg"; for "a.png" it writes "a.png.jpg".
  // The rename below brings either to `output`.
  const std::string written = prefix + ".jpg";
  std::vector<std::string> args{"-jpeg", "-jpegopt", "quality=50", "-scale-to-x", "640", "-scale-to-y", "-1",
                                "-f",    "1",        "-l",         "1",           "-singlefile", input, prefix};
  executor::CollectOptions options{.time_limit = limit, .max_stream_bytes = std::size_t{1} << 20};
  auto ran = co_await executor::run_and_collect_output(*cached, std::move(args), options);
  // Held back instead of returned, because a failed or timed-out run may still have left a
  // picture.
  std::optional<Error> failed;
  if (!ran) failed = std::move(ran).error();
  else if (!ran->success) failed = Error::msg("sips-create-image-preview-failed " + ffmpeg::debug_text(*ran));
  if (failed) ignore_error(*failed, "a failed run answers the error marker, or no preview");

  if (!exists(written)) co_return fail("sips-preview-not-created");
  // Comes before the marker is answered, so a failed run's picture is moved to `output` too.
  if (std::rename(written.c_str(), output.c_str()) != 0) co_return fail("sips-preview-not-created");
  if (failed) co_return std::string(kErrorMarker);
  co_return output;
}

}  // namespace quenlo::service::macos_sips
