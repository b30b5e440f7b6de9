/*
 * Prepares and starts the program's own ffmpeg runs. A picture run asks for the executable's path,
 * then for the full argument list, then runs the command and turns an unsuccessful status into an
 * error holding both output streams. Path and acceleration come from callbacks given at
 * construction; only the path is remembered, in a mutex-guarded block that copies of the object
 * share.
 */
#include "service/ffmpeg/ffmpeg.hpp"

#include <mutex>
#include <utility>

#include "utils/lines.hpp"
#include "utils/strings.hpp"

namespace quenlo::service::ffmpeg {

struct Ffmpeg::Cache {
  std::mutex mutex;
  std::optional<std::string> path;
};

Ffmpeg::Ffmpeg(Resolve resolve, HardwareAcceleration hardware_acceleration)
    : resolve_(std::move(resolve)),
      hardware_acceleration_(std::move(hardware_acceleration)),
      cache_(std::make_shared<Cache>()) {}

runtime::Task<Result<std::string>> Ffmpeg::executable_path() const {
  {
    // This lock ends before the resolver is awaited: a std::mutex must be unlocked by the thread
    // that locked it, and holding it while waiting would block other callers.
    std::lock_guard lock(cache_->mutex);
    if (cache_->path) co_return *cache_->path;
  }
  // Copies: the frame must not depend on this object while it waits.
  const Resolve resolve = resolve_;
  const std::shared_ptr<Cache> cache = cache_;
  std::string name(kDependencyName);
  CO_TRY(std::optional<std::string> found, co_await resolve(std::move(name)));
  if (!found) co_return fail("ffmpeg-executable-not-found");
  std::lock_guard lock(cache->mutex);
  // Only a found path is stored, so after an error or a missing path the next call resolves again.
  // Callers that meet an empty cache together each resolve, and the last one's path stays.
  cache->path = *found;
  co_return std::move(*found);
}

runtime::Task<std::vector<std::string>> Ffmpeg::base_args(std::vector<std::string> args) const {
  const HardwareAcceleration hardware = hardware_acceleration_;
  // An empty callback counts as acceleration off.
  const bool accelerated = hardware ? co_await hardware() : false;
  std::vector<std::string> out{"-y", "-hide_banner", "-nostdin"};
  if (accelerated) {
    out.emplace_back("-hwaccel");
    out.emplace_back("auto");
  }
  // The caller's arguments go last because -hwaccel is an input option: ffmpeg applies it to an
  // input named after it.
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  co_return out;
}

runtime::Task<Result<void>> run_for_picture(Ffmpeg ffmpeg, std::vector<std::string> args, TimeLimit limit,
                                            std::string run_error, std::string failed) {
  namespace executor = osexec::executor;
  CO_TRY(std::string program, co_await ffmpeg.executable_path());
  std::vector<std::string> full = co_await ffmpeg.base_args(std::move(args));
  executor::CollectOptions options{.time_limit = limit, .max_stream_bytes = std::size_t{1} << 20};
  CO_TRY_CTX(executor::SimpleCommandOutput ran,
             co_await executor::run_and_collect_output(std::move(program), std::move(full), options), run_error);
  // The two texts are joined without a separator, so `failed` has to bring its own trailing space.
  if (!ran.success) co_return fail(failed + debug_text(ran));
  co_return Result<void>{};
}

std::string debug_text(const osexec::executor::SimpleCommandOutput& output) {
  return "SimpleCommandOutput { code: " + std::to_string(output.code) +
         ", stdout: " + utils::debug_quoted(output.stdout) + ", stderr: " + utils::debug_quoted(output.stderr) +
         ", success: " + (output.success ? "true" : "false") + " }";
}

std::vector<std::string> output_lines(const osexec::executor::SimpleCommandOutput& output) {
  return split_lines(output.stdout + output.stderr);
}

std::vector<std::string> split_lines(std::string_view text) {
  const std::vector<std::string_view> lines = utils::strings::split_lines(text);
  // Copies the views into strings, so the result does not depend on `text` staying alive.
  return {lines.begin(), lines.end()};
}

}  // namespace quenlo::service::ffmpeg
