#include "features/mf/analytics.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "utils/file_extension.hpp"

namespace quenlo::features::mf::analytics {

std::string readable_size(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits{"B", "KB", "MB", "GB"};
  auto v = static_cast<double>(bytes);
  std::size_t u = 0;
  while (v >= 1000.0 && u < kUnits.size() - 1) {
    v /= 1000.0;
    ++u;
  }
  return fmt::format("{:.2f} {}", v, kUnits[u]);
}

std::optional<std::int32_t> size_difference_percentage(std::uint64_t input_size, std::uint64_t output_size) {
  if (input_size == 0) return std::nullopt;
  // The difference of the full sizes, then single precision as the report is read.
  const auto d = static_cast<std::int64_t>(output_size - input_size);
  const float p = static_cast<float>(d) / static_cast<float>(input_size) * 100.0F;
  if (std::isnan(p)) return 0;
  const float r = std::round(p);  // half away from zero
  if (r >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::string input_file_extension(std::string_view path) {
  const auto name = utils::file_name(path);
  if (!name) return "_empty";
  const auto dot = name->rfind('.');
  if (dot == std::string::npos) return "_empty";
  std::string ext = name->substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

features::analytics::events::MediaFilesAddInputFileInfo input_file_info(const InputFile& file,
                                                                        std::optional<MediaType> media_type,
                                                                        std::optional<std::uint64_t> size,
                                                                        std::string_view default_pattern) {
  namespace ev = features::analytics::events;
  ev::MediaFilesAddInputFileInfo info;
  info.media_type = media_type;
  info.input_file_extension = input_file_extension(file.absolutePath);
  info.input_size = size;
  if (size) info.input_size_readable = readable_size(*size);
  info.has_file_params = file.params.has_value();
  info.has_presets_global = file.presetsGlobal.has_value();
  info.has_presets_override = file.presetsOverride.has_value();
  if (const auto& params = file.params) {
    if (params->outputDirectory) info.output_file_directory = ev::output_directory_analytics_of(*params->outputDirectory);
    if (params->outputFileName)
      info.output_file_name = ev::OutputFileNameAnalytics::from_pattern(*params->outputFileName, default_pattern);
    info.input_file_behaviour_params = params->inputFileBehaviour;
    info.enable_copy_fs_metadata = params->enableCopyFsMetadata;
  }
  return info;
}

}  // namespace quenlo::features::mf::analytics
