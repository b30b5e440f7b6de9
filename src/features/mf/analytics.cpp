/*
 * Turns the queue's records and jobs into the plain values that analytics events carry. One path
 * describes an input as it is handed in, before it needs a record; the other describes a queued
 * file together with its job, if it has one. Both share the extension and size helpers, so the two
 * kinds of report spell these alike. Everything here is computed from the arguments, with no
 * shared state and no required order of calls.
 */
#include "features/mf/analytics.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "features/analytics/privacy.hpp"
#include "utils/file_extension.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mf::analytics {

namespace {

namespace ev = features::analytics::events;
namespace engine = ext::engine;

// The lower-case text after the last "." of the file name; none without one.
std::optional<std::string> output_format_of(std::string_view path) {
  const auto name = utils::file_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // The last dot decides, even a leading one: "clip.final.MP4" gives "mp4" and ".mov" gives "mov".
  // A trailing dot gives an empty string, which is not the same as none.
  if (dot == std::string::npos) return std::nullopt;
  return utils::ascii_lower(name->substr(dot + 1));
}

// A job in any state other than running, completed or failed, such as a queued one, reports Idle,
// just as a missing job does. A state added to the job later would land there too without a
// compile error.
ev::MediaFileStatus status_of(const engine::Job* job) {
  if (job == nullptr) return ev::file_status::Idle{};
  return std::visit(
      [](const auto& state) -> ev::MediaFileStatus {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, engine::Job::Running>) {
          if (const float* percent = std::get_if<float>(&state.progress))
            return ev::file_status::Progress{ev::job_progress::Determinate{*percent}};
          return ev::file_status::Progress{ev::job_progress::Indeterminate{}};
        } else if constexpr (std::is_same_v<S, engine::Job::Completed>) {
          return ev::file_status::Success{};
        } else if constexpr (std::is_same_v<S, engine::Job::Error>) {
          // Error texts can contain the user's file paths, so the text goes through scrub_paths
          // before it enters the event.
          return ev::file_status::Error{features::analytics::privacy::scrub_paths(state.error), state.stage};
        } else {
          return ev::file_status::Idle{};
        }
      },
      job->state);
}

// The first output file of a completed job.
const engine::OutputFileInfo* first_output(const engine::Job* job) {
  // The result points into the job's own data and is null unless there is an output; use it before
  // the job is changed or dropped.
  if (job == nullptr) return nullptr;
  const auto* completed = std::get_if<engine::Job::Completed>(&job->state);
  if (completed == nullptr || !completed->shared_values || !completed->shared_values->output_files ||
      completed->shared_values->output_files->empty())
    return nullptr;
  return &completed->shared_values->output_files->front();
}

}  // namespace

std::string readable_size(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits{"B", "KB", "MB", "GB"};
  auto v = static_cast<double>(bytes);
  std::size_t u = 0;
  // Units step by 1000, not 1024: 1500000 becomes 1.5 after two steps and prints "1.50 MB". The
  // bound on u keeps the index inside kUnits, so 5000000000000 bytes stay "5000.00 GB".
  while (v >= 1000.0 && u < kUnits.size() - 1) {
    v /= 1000.0;
    ++u;
  }
  return fmt::format("{:.2f} {}", v, kUnits[u]);
}

std::optional<std::int32_t> size_difference_percentage(std::uint64_t input_size, std::uint64_t output_size) {
  // With an empty input there is nothing to divide by, so no percentage is given.
  if (input_size == 0) return std::nullopt;
  // The difference of the full sizes, then single precision as the report is read.
  const auto d = static_cast<std::int64_t>(output_size - input_size);
  // Negative means the output is smaller: 1000 bytes in and 250 out wrap in the unsigned
  // subtraction, become -750 as signed, and give -75.
  const float p = static_cast<float>(d) / static_cast<float>(input_size) * 100.0F;
  if (std::isnan(p)) return 0;
  const float r = std::round(p);  // half away from zero
  // Converting a float outside the int32 range is undefined, so both ends are clamped first. The
  // comparison includes equality because the int32 maximum rounds up to 2147483648 as a float,
  // which no longer fits.
  if (r >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Unlike output_format_of, this always yields a string, with "_empty" standing for a path without
// a file name or a name without a dot.
std::string input_file_extension(std::string_view path) {
  const auto name = utils::file_name(path);
  if (!name) return "_empty";
  const auto dot = name->rfind('.');
  if (dot == std::string::npos) return "_empty";
  return utils::ascii_lower(name->substr(dot + 1));
}

features::analytics::events::MediaFilesAddInputFileInfo input_file_info(const InputFile& file,
                                                                        std::optional<MediaType> media_type,
                                                                        std::optional<std::uint64_t> size,
                                                                        std::string_view default_pattern) {
  ev::MediaFilesAddInputFileInfo info;
  info.media_type = media_type;
  info.input_file_extension = input_file_extension(file.absolutePath);
  info.input_size = size;
  if (size) info.input_size_readable = readable_size(*size);
  info.has_file_params = file.params.has_value();
  info.has_presets_global = file.presetsGlobal.has_value();
  info.has_presets_override = file.presetsOverride.has_value();
  // Only the file's own params are described; sourceParams are not looked at. Without params these
  // four fields keep their defaults.
  if (const auto& params = file.params) {
    if (params->outputDirectory) info.output_file_directory = ev::output_directory_analytics_of(*params->outputDirectory);
    if (params->outputFileName)
      info.output_file_name = ev::OutputFileNameAnalytics::from_pattern(*params->outputFileName, default_pattern);
    info.input_file_behaviour_params = params->inputFileBehaviour;
    info.enable_copy_fs_metadata = params->enableCopyFsMetadata;
  }
  return info;
}

ev::MediaFileInfo file_info(const MediaFile& file, const engine::Job* job, std::optional<std::uint64_t> duration_millis,
                            std::optional<ev::MediaFileExecutionSource> execution_source) {
  ev::MediaFileInfo info;
  info.source = file.file_source;
  info.execution_source = std::move(execution_source);
  info.media_type = file.media_type;
  info.input_file_extension = input_file_extension(file.input_path);
  info.input_size = file.input_file_size;
  info.input_size_readable = readable_size(file.input_file_size);
  // Output fields are filled only for a completed job with at least one output, and further
  // outputs are not counted.
  if (const engine::OutputFileInfo* output = first_output(job)) {
    info.output_format = output_format_of(output->path);
    info.output_size = output->size;
    info.output_size_readable = readable_size(output->size);
    info.output_size_difference_percentage = size_difference_percentage(file.input_file_size, output->size);
  }
  info.duration_millis = duration_millis;
  info.status = status_of(job);
  return info;
}

}  // namespace quenlo::features::mf::analytics
