#pragma once
// The state of the queue as it leaves the core: each file's record with its
// status, the slimmer record of the automation interfaces, and the combined
// state of all files. Event payloads are written through a generic JSON value
// (keys sorted, single-precision numbers widened to double); the automation
// interfaces write records directly (declared order, shortest single-precision
// text).
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/types/media.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::mf {

struct MediaFile;

using ext::engine::JobErrorKind;
using ext::engine::JobStage;
using ext::engine::OutputFileInfo;

// ---------------------------------------------------------------- MediaFileStatusProgressDto

namespace progress {
struct Indeterminate {
  bool operator==(const Indeterminate&) const = default;
};
struct Determinate {
  float percentage = 0;
  bool operator==(const Determinate&) const = default;
};
template <class = void>
auto describe(codec::of<Determinate>) {
  return codec::record("Determinate", codec::field("percentage", &Determinate::percentage));
}
}  // namespace progress

using MediaFileStatusProgressDto = std::variant<progress::Indeterminate, progress::Determinate>;

namespace progress {
template <class = void>
auto describe(codec::of<MediaFileStatusProgressDto>) {
  return codec::tagged("type", "MediaFileStatusProgressDto", codec::variant<Indeterminate>("indeterminate"),
                       codec::variant<Determinate>("determinate"));
}
}  // namespace progress

// ---------------------------------------------------------------- MediaFileStatusDto

namespace file_status {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Processing {
  MediaFileStatusProgressDto progress;
  JobStage stage;
  bool operator==(const Processing&) const = default;
};
template <class = void>
auto describe(codec::of<Processing>) {
  return codec::record("Processing", codec::field("progress", &Processing::progress),
                       codec::field("stage", &Processing::stage));
}
struct Completed {
  JobStage stage;
  std::optional<std::uint64_t> durationMillis;
  // What went wrong after the output was in place (the input could not be
  // trashed, say): the work stands, the user is told.
  std::optional<std::string> warning = std::nullopt;
  bool operator==(const Completed&) const = default;
};
template <class = void>
auto describe(codec::of<Completed>) {
  return codec::record("Completed", codec::field("stage", &Completed::stage),
                       codec::field("durationMillis", &Completed::durationMillis),
                       codec::field("warning", &Completed::warning).omitted_when_empty());
}
struct Error {
  std::string error;
  std::optional<JobErrorKind> errorKind;
  JobStage stage;
  std::optional<std::uint64_t> durationMillis;
  std::vector<std::string> relevantStdout;
  std::vector<std::string> relevantStderr;
  bool operator==(const Error&) const = default;
};
template <class = void>
auto describe(codec::of<Error>) {
  return codec::record("Error", codec::field("error", &Error::error), codec::field("errorKind", &Error::errorKind),
                       codec::field("stage", &Error::stage), codec::field("durationMillis", &Error::durationMillis),
                       codec::field("relevantStdout", &Error::relevantStdout),
                       codec::field("relevantStderr", &Error::relevantStderr));
}
}  // namespace file_status

using MediaFileStatusDto = std::variant<file_status::Idle, file_status::Pending, file_status::Processing,
                                        file_status::Completed, file_status::Error>;

namespace file_status {
template <class = void>
auto describe(codec::of<MediaFileStatusDto>) {
  return codec::tagged("type", "MediaFileStatusDto", codec::variant<Idle>("idle"), codec::variant<Pending>("pending"),
                       codec::variant<Processing>("processing"), codec::variant<Completed>("completed"),
                       codec::variant<Error>("error"));
}
}  // namespace file_status

// ---------------------------------------------------------------- MediaFileDto

// One entry of the "media-handler-files" payload.
struct MediaFileDto {
  std::string id;
  MediaType mediaType = MediaType::Video;
  bool isAudioOnly = false;
  std::string inputPath;
  std::uint64_t inputFileSize = 0;
  // {} when the file has none; read back as any JSON value.
  nlohmann::json presetsOverride = nlohmann::json::object();
  bool hasSettingsOverride = false;
  std::optional<std::vector<OutputFileInfo>> outputFiles;
  std::optional<std::string> thumbnailPath;
  MediaFileStatusDto status;
  MediaFileSource fileSource;

  // The record of a file with its job (none when it has no job yet).
  static MediaFileDto from_file_and_job(const MediaFile& file, const ext::engine::Job* job,
                                        const nlohmann::json* presets_override, bool has_settings_override);
  bool operator==(const MediaFileDto&) const = default;
};
template <class = void>
auto describe(codec::of<MediaFileDto>) {
  using D = MediaFileDto;
  return codec::record("MediaFileDto", codec::field("id", &D::id), codec::field("mediaType", &D::mediaType),
                       codec::field("isAudioOnly", &D::isAudioOnly), codec::field("inputPath", &D::inputPath),
                       codec::field("inputFileSize", &D::inputFileSize),
                       codec::field("presetsOverride", &D::presetsOverride),
                       codec::field("hasSettingsOverride", &D::hasSettingsOverride),
                       codec::field("outputFiles", &D::outputFiles), codec::field("thumbnailPath", &D::thumbnailPath),
                       codec::field("status", &D::status), codec::field("fileSource", &D::fileSource));
}

// The status a job shows (none: idle).
MediaFileStatusDto status_of(const ext::engine::Job* job);

// ---------------------------------------------------------------- FileStatus

// A file's record in the local HTTP API and the MCP server.
struct FileStatus {
  std::string id;
  MediaType mediaType = MediaType::Video;
  std::string inputPath;
  std::uint64_t inputFileSize = 0;
  std::optional<std::vector<OutputFileInfo>> outputFiles;
  MediaFileStatusDto status;
  MediaFileSource fileSource;

  static FileStatus from_dto(const MediaFileDto& dto);
  // Compact text in declared order.
  std::string serialize_json() const;
  // A generic value: keys sorted, single-precision numbers widened.
  Result<nlohmann::json> to_json_value() const;
  bool operator==(const FileStatus&) const = default;
};
template <class = void>
auto describe(codec::of<FileStatus>) {
  using F = FileStatus;
  return codec::record("FileStatus", codec::field("id", &F::id), codec::field("mediaType", &F::mediaType),
                       codec::field("inputPath", &F::inputPath), codec::field("inputFileSize", &F::inputFileSize),
                       codec::field("outputFiles", &F::outputFiles), codec::field("status", &F::status),
                       codec::field("fileSource", &F::fileSource));
}

// An object keyed by file id, each entry through FileStatus::to_json_value.
Result<nlohmann::json> file_statuses_to_json_value(const std::map<std::string, FileStatus>& statuses);

// ---------------------------------------------------------------- MediaFilesProcessingStatus

namespace processing_status {
struct Idle {
  std::uint64_t filesCountTotal = 0;
  std::optional<std::uint64_t> filesSizeTotal;
  bool operator==(const Idle&) const = default;
};
template <class = void>
auto describe(codec::of<Idle>) {
  return codec::record("Idle", codec::field("filesCountTotal", &Idle::filesCountTotal),
                       codec::field("filesSizeTotal", &Idle::filesSizeTotal));
}
struct Processing {
  float percentage = 0;
  std::uint64_t filesCountCompleted = 0;
  std::uint64_t filesCountTotal = 0;
  std::uint64_t timestampStart = 0;
  bool operator==(const Processing&) const = default;
};
template <class = void>
auto describe(codec::of<Processing>) {
  return codec::record("Processing", codec::field("percentage", &Processing::percentage),
                       codec::field("filesCountCompleted", &Processing::filesCountCompleted),
                       codec::field("filesCountTotal", &Processing::filesCountTotal),
                       codec::field("timestampStart", &Processing::timestampStart));
}
struct Completed {
  bool allSharedValues = false;
  std::uint64_t filesCountCompleted = 0;
  std::uint64_t filesCountFailed = 0;
  std::uint64_t filesCountTotal = 0;
  std::uint64_t filesSizeTotal = 0;
  std::uint64_t filesSizeProcessed = 0;
  std::uint64_t filesSizeCompleted = 0;
  std::uint64_t timestampStart = 0;
  std::optional<std::uint64_t> timestampFinish;
  bool operator==(const Completed&) const = default;
};
template <class = void>
auto describe(codec::of<Completed>) {
  using C = Completed;
  return codec::record("Completed", codec::field("allSharedValues", &C::allSharedValues),
                       codec::field("filesCountCompleted", &C::filesCountCompleted),
                       codec::field("filesCountFailed", &C::filesCountFailed),
                       codec::field("filesCountTotal", &C::filesCountTotal),
                       codec::field("filesSizeTotal", &C::filesSizeTotal),
                       codec::field("filesSizeProcessed", &C::filesSizeProcessed),
                       codec::field("filesSizeCompleted", &C::filesSizeCompleted),
                       codec::field("timestampStart", &C::timestampStart),
                       codec::field("timestampFinish", &C::timestampFinish));
}
}  // namespace processing_status

// The combined state of the queue (or of the popover's files).
struct MediaFilesProcessingStatus {
  using Variant = std::variant<processing_status::Idle, processing_status::Processing, processing_status::Completed>;
  Variant value;
  bool operator==(const MediaFilesProcessingStatus&) const = default;
};

namespace processing_status {
template <class = void>
auto describe(codec::of<MediaFilesProcessingStatus::Variant>) {
  return codec::tagged("type", "MediaFilesProcessingStatus", codec::variant<Idle>("idle"),
                       codec::variant<Processing>("processing"), codec::variant<Completed>("completed"));
}
}  // namespace processing_status

template <class = void>
auto describe(codec::of<MediaFilesProcessingStatus>) {
  return codec::transparent(&MediaFilesProcessingStatus::value);
}

// ---------------------------------------------------------------- helpers

// A video whose extension is one of the audio extensions (any letter case).
bool is_audio_only(MediaType media_type, std::string_view input_path);

// Reads a combined-state event payload (a JSON string holding the state's
// text): none while nothing was emitted ("" or "{}").
Result<std::optional<MediaFilesProcessingStatus>> parse_media_handler_combined_state(std::string_view payload);
// The same for a listener: nothing for an empty payload, for "{}" and for
// one that does not parse, which is reported as `parse_error_id`.
std::optional<MediaFilesProcessingStatus> read_combined_state(const shell::App& app, std::string_view payload,
                                                              std::string_view parse_error_id);

// The compact text of a generic JSON value of `value`: keys sorted at every
// level, single-precision numbers widened to double.
template <class T>
Result<std::string> to_sorted_json_text(const T& value) {
  auto json = TRY(codec::to_json_value(value));
  return codec::dump(json);
}

}  // namespace quenlo::features::mf
