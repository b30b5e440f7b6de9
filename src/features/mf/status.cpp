/*
 * Turns files and their engine jobs into the records other parts of the program see, and reads the
 * combined state back from event payloads. status_of maps a job's state to a status,
 * from_file_and_job wraps that status with the file's own data, and FileStatus::from_dto narrows
 * the result to a smaller record. In the other direction, read_combined_state calls
 * parse_media_handler_combined_state and turns its failures into reports.
 */
#include "features/mf/status.hpp"

#include <algorithm>
#include <array>

#include "features/mf/file.hpp"
#include "shell/app.hpp"
#include "utils/file_extension.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mf {

namespace {

namespace engine = ext::engine;

// Entries must be lower case, because is_audio_only lowers the path's extension before it
// compares.
constexpr std::array<std::string_view, 22> kAudioExtensions{
    "aac", "ac3", "eac3", "aif", "aiff", "aifc", "amr", "au",   "caf", "flac", "m4a",
    "m4b", "m4r", "mka",  "mp2", "mp3",  "oga",  "opus", "wav", "wave", "wma", "wv"};

}  // namespace

MediaFileStatusDto status_of(const engine::Job* job) {
  if (!job) return file_status::Idle{};
  return std::visit(
      [](const auto& s) -> MediaFileStatusDto {
        using S = std::decay_t<decltype(s)>;
        // The two vocabularies are shifted by one step: a Queued job shows as pending, while a
        // Pending job already shows as processing, with a made-up stage named "pending" and no
        // percentage.
        if constexpr (std::is_same_v<S, engine::Job::Queued>) {
          return file_status::Pending{};
        } else if constexpr (std::is_same_v<S, engine::Job::Pending>) {
          return file_status::Processing{progress::Indeterminate{}, JobStage{"pending", 0, 0, std::nullopt}};
        } else if constexpr (std::is_same_v<S, engine::Job::Running>) {
          // Stays indeterminate unless the job's progress currently holds a float.
          MediaFileStatusProgressDto shown = progress::Indeterminate{};
          if (const float* percentage = std::get_if<float>(&s.progress)) shown = progress::Determinate{*percentage};
          return file_status::Processing{shown, s.stage};
        } else if constexpr (std::is_same_v<S, engine::Job::Completed>) {
          return file_status::Completed{s.stage, s.duration_millis, s.warning};
        } else {
          // Takes whatever state is left, so a state type added to the job lands here and compiles
          // only if it has these error fields.
          return file_status::Error{s.error,    s.error_kind,      s.stage,
                                    s.duration_millis, s.relevant_stdout, s.relevant_stderr};
        }
      },
      job->state);
}

MediaFileDto MediaFileDto::from_file_and_job(const MediaFile& file, const engine::Job* job,
                                             const nlohmann::json* presets_override, bool has_settings_override) {
  MediaFileDto dto;
  dto.id = file.id;
  dto.mediaType = file.media_type;
  dto.isAudioOnly = is_audio_only(file.media_type, file.input_path);
  dto.inputPath = file.input_path;
  dto.inputFileSize = file.input_file_size;
  // A null override is written as an empty object rather than as JSON null.
  dto.presetsOverride = presets_override ? *presets_override : nlohmann::json::object();
  dto.hasSettingsOverride = has_settings_override;
  // outputFiles stays unset unless the job is Completed and carries shared values; unset is
  // therefore distinct from an empty list.
  if (job)
    if (const auto* completed = std::get_if<engine::Job::Completed>(&job->state); completed && completed->shared_values)
      dto.outputFiles = completed->shared_values->output_files;
  dto.thumbnailPath = file.thumbnail_path;
  dto.status = status_of(job);
  dto.fileSource = file.file_source;
  return dto;
}

FileStatus FileStatus::from_dto(const MediaFileDto& dto) {
  // Filled by position, so the order has to follow the member order of FileStatus.
  return FileStatus{dto.id, dto.mediaType, dto.inputPath, dto.inputFileSize, dto.outputFiles, dto.status,
                    dto.fileSource};
}

std::string FileStatus::serialize_json() const { return codec::to_json_text(*this); }

Result<nlohmann::json> FileStatus::to_json_value() const { return codec::to_json_value(*this); }

Result<nlohmann::json> file_statuses_to_json_value(const std::map<std::string, FileStatus>& statuses) {
  nlohmann::json out = nlohmann::json::object();
  // The first entry that fails to convert ends the call with its error, and no partial object is
  // returned. An empty map gives {}.
  for (const auto& [id, status] : statuses) out[id] = TRY(status.to_json_value());
  return out;
}

bool is_audio_only(MediaType media_type, std::string_view input_path) {
  // Decided by the extension alone, without opening the file: a Video "/a/B.MP3" gives true, while
  // any other media type gives false at once.
  if (media_type != MediaType::Video) return false;
  // A path without a file name has no extension at all.
  if (!utils::file_name(input_path)) return false;
  const auto extension = utils::file_extension(std::filesystem::path(std::string(input_path)));
  if (!extension) return false;
  return std::ranges::find(kAudioExtensions, utils::ascii_lower(*extension)) != kAudioExtensions.end();
}

Result<std::optional<MediaFilesProcessingStatus>> parse_media_handler_combined_state(std::string_view payload) {
  nlohmann::json value;
  try {
    // The payload is JSON inside a JSON string, so it is decoded twice: here to get the text, and
    // below to read the state from that text.
    value = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    // The library's exception stops here, so callers only have to deal with a Result.
    return fail(e.what());
  }
  if (!value.is_string()) return fail("payload-is-not-string");
  // Refers to the string inside value and is good only as long as value is.
  const auto& content = value.get_ref<const std::string&>();
  if (content.empty() || content == "{}") return std::nullopt;
  auto status = codec::read_json<MediaFilesProcessingStatus>(content);
  if (!status) return fail("json-parse-failed " + status.error().message());
  return std::optional<MediaFilesProcessingStatus>(std::move(*status));
}

std::optional<MediaFilesProcessingStatus> read_combined_state(const shell::App& app, std::string_view payload,
                                                              std::string_view parse_error_id) {
  // Checked before parsing, since empty text is not valid JSON and would be reported as an error.
  if (payload.empty()) return std::nullopt;
  Result<std::optional<MediaFilesProcessingStatus>> parsed = parse_media_handler_combined_state(payload);
  if (!parsed) {
    // After the report the caller gets the same empty result as for "nothing emitted", so it can't
    // tell the two apart.
    app.report_error(parse_error_id, parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace quenlo::features::mf
