#pragma once
// The ffmpeg executable that the program runs itself (thumbnails and the web
// UI's own runs; extension jobs build their own command lines), and the
// arguments every such run starts with.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "runtime/task.hpp"
#include "service/osexec/executor.hpp"

namespace quenlo::service::ffmpeg {

// The name of the dependency that provides the executable.
inline constexpr std::string_view kDependencyName = "ffmpeg";

// Copies share the cached path.
class Ffmpeg {
 public:
  // The installed path of a dependency executable by name; none for a name
  // the dependencies do not list.
  using Resolve = std::function<runtime::Task<Result<std::optional<std::string>>>(std::string name)>;
  // Whether hardware acceleration is on; read anew for every argument list.
  using HardwareAcceleration = std::function<runtime::Task<bool>()>;

  Ffmpeg(Resolve resolve, HardwareAcceleration hardware_acceleration);

  // The cached path, else the dependency's (then cached). The resolver's
  // error passes unchanged; no path is "ffmpeg-executable-not-found".
  runtime::Task<Result<std::string>> executable_path() const;
  // "-y", "-hide_banner", "-nostdin", then "-hwaccel", "auto" when hardware
  // acceleration is on, then `args` in their order.
  runtime::Task<std::vector<std::string>> base_args(std::vector<std::string> args) const;

 private:
  struct Cache;
  Resolve resolve_;
  HardwareAcceleration hardware_acceleration_;
  std::shared_ptr<Cache> cache_;
};

// The debug form of a run's output in error texts:
// SimpleCommandOutput { code: 1, stdout: "", stderr: "…", success: false }
std::string debug_text(const osexec::executor::SimpleCommandOutput& output);

// Every run of carriage returns and line feeds separates two lines; empty
// pieces are dropped and nothing is trimmed.
std::vector<std::string> split_lines(std::string_view text);
// The lines of both streams of a run, standard output first.
std::vector<std::string> output_lines(const osexec::executor::SimpleCommandOutput& output);

// A bound on one run; none: no bound.
using TimeLimit = std::optional<std::chrono::milliseconds>;

// Runs ffmpeg with the base arguments and `args` for a picture it writes.
// Failures: `run_error` over the runner's error, `failed` followed by the
// run's debug form for an unsuccessful run; the executable's own error.
runtime::Task<Result<void>> run_for_picture(Ffmpeg ffmpeg, std::vector<std::string> args, TimeLimit limit,
                                            std::string run_error, std::string failed);

}  // namespace quenlo::service::ffmpeg
