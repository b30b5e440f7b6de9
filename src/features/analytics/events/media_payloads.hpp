/*
 * Plain value records together with the descriptions that give their JSON keys. They are built
 * from the bottom up: small unions for single choices, then the settings snapshot and the per-file
 * records, then the event structs that combine them. Struct and description are kept in step by
 * hand, so a member added to a struct stays out of the JSON until its description names it as
 * well. Most of the choices are unions in which the alternative itself says what was chosen.
 */
#pragma once
// What the media events carry: the settings snapshot and the per-file records.
// No record holds a path, a file name, a directory or a pattern's text; only
// switches, counts, sizes, extensions and the kind of each choice.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "features/analytics/events/execution_sources.hpp"
#include "features/ext/engine/job/job.hpp"
#include "features/mediapresets/fwd.hpp"
#include "features/mf/file_params/file_params.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/types/media.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::analytics::events {

// ---------------------------------------------------------------- settings snapshot

struct ConcurrentJobsAnalytics {
  // Plain numbers without an unset state: a zero that was filled in looks the same as one that
  // never was.
  std::uint64_t video = 0;
  std::uint64_t image = 0;
  std::uint64_t gif = 0;
  std::uint64_t pdf = 0;
  // The settings snapshot defaults its own comparison, which works only as long as the type of
  // each of its members can be compared.
  bool operator==(const ConcurrentJobsAnalytics&) const = default;
};
template <class = void>
auto describe(codec::of<ConcurrentJobsAnalytics>) {
  using C = ConcurrentJobsAnalytics;
  return codec::record("ConcurrentJobsAnalytics", codec::field("video", &C::video), codec::field("image", &C::image),
                       codec::field("gif", &C::gif), codec::field("pdf", &C::pdf));
}

// The latest attempt of one file: its number (from 1) and the presets it ran with.
struct ActualMediaPresetsAnalytics {
  std::string id;
  // Only a starting value, so that the member is never indeterminate. A record whose builder
  // forgets to set it would claim to be a video.
  mf::MediaType media_type = mf::MediaType::Video;
  // Attempts are numbered from 1, so a zero means that the record was not filled in.
  std::uint64_t attempts_count = 0;
  // Kept as free JSON, so this record does not depend on the shape of the presets.
  nlohmann::json presets;
  bool operator==(const ActualMediaPresetsAnalytics&) const = default;
};
template <class = void>
auto describe(codec::of<ActualMediaPresetsAnalytics>) {
  using A = ActualMediaPresetsAnalytics;
  return codec::record("ActualMediaPresetsAnalytics", codec::field("id", &A::id),
                       codec::field("media_type", &A::media_type), codec::field("attempts_count", &A::attempts_count),
                       codec::field("presets", &A::presets));
}

namespace drop_depth_analytics {
// An alternative without members has no description of its own, here and in the other unions of
// this header; its tag says it all.
struct Unlimited {
  bool operator==(const Unlimited&) const = default;
};
// A limit and its absence are separate alternatives instead of one number with a special value, so
// a depth of 0 remains an ordinary limit.
struct Limited {
  std::uint64_t depth = 0;
  bool operator==(const Limited&) const = default;
};
template <class = void>
auto describe(codec::of<Limited>) { return codec::record("Limited", codec::field("depth", &Limited::depth)); }
}  // namespace drop_depth_analytics
using DropDirectoriesDepthAnalytics = std::variant<drop_depth_analytics::Unlimited, drop_depth_analytics::Limited>;
namespace drop_depth_analytics {
// The description stands in the reopened namespace because the alias names a std::variant; lookup
// by argument reaches this place through the alternatives Unlimited and Limited.
template <class = void>
auto describe(codec::of<DropDirectoriesDepthAnalytics>) {
  return codec::tagged("type", "DropDirectoriesDepthAnalytics", codec::variant<Unlimited>("unlimited"),
                       codec::variant<Limited>("limited"));
}
}  // namespace drop_depth_analytics

namespace output_directory_analytics {
struct SameAsInput {
  bool operator==(const SameAsInput&) const = default;
};
struct Custom {
  // True in each value that output_directory_analytics_of builds. It states the same as the
  // "custom" tag, and the directory has no member here.
  bool uses_custom_output_directory = true;
  bool operator==(const Custom&) const = default;
};
template <class = void>
auto describe(codec::of<Custom>) {
  return codec::record("Custom", codec::field("uses_custom_output_directory", &Custom::uses_custom_output_directory));
}
}  // namespace output_directory_analytics
using OutputFileDirectoryAnalytics =
    std::variant<output_directory_analytics::SameAsInput, output_directory_analytics::Custom>;
namespace output_directory_analytics {
// SameAsInput comes first in the union, so a default-made value, such as the one in a fresh
// settings snapshot, starts as that choice.
template <class = void>
auto describe(codec::of<OutputFileDirectoryAnalytics>) {
  return codec::tagged("type", "OutputFileDirectoryAnalytics", codec::variant<SameAsInput>("sameAsInput"),
                       codec::variant<Custom>("custom"));
}
}  // namespace output_directory_analytics

// The kind of an output-directory choice; the directory itself stays out.
OutputFileDirectoryAnalytics output_directory_analytics_of(const mf::OutputFileDirectoryParams& params);

namespace output_name_analytics {
struct BuildFromPattern {
  // Set by comparing the whole text with the default pattern, so a difference of one character is
  // enough, even when both use the same tokens.
  bool uses_custom_output_pattern = false;
  // One switch for each token that from_pattern looks for. A new token needs a switch here, a
  // field in the description below and a row in the table of from_pattern.
  bool uses_input_token = false;
  bool uses_date_token = false;
  bool uses_time_token = false;
  bool uses_timestamp_token = false;
  bool uses_counter_token = false;
  bool uses_quality_token = false;
  bool uses_resolution_token = false;
  // Counts occurrences and not distinct tokens, so it can be larger than the number of switches
  // set. As from_pattern fills it, it is zero exactly when no token switch is set.
  std::uint64_t pattern_tokens_count = 0;
  bool operator==(const BuildFromPattern&) const = default;
};
template <class = void>
auto describe(codec::of<BuildFromPattern>) {
  using B = BuildFromPattern;
  return codec::record("BuildFromPattern", codec::field("uses_custom_output_pattern", &B::uses_custom_output_pattern),
                       codec::field("uses_input_token", &B::uses_input_token),
                       codec::field("uses_date_token", &B::uses_date_token),
                       codec::field("uses_time_token", &B::uses_time_token),
                       codec::field("uses_timestamp_token", &B::uses_timestamp_token),
                       codec::field("uses_counter_token", &B::uses_counter_token),
                       codec::field("uses_quality_token", &B::uses_quality_token),
                       codec::field("uses_resolution_token", &B::uses_resolution_token),
                       codec::field("pattern_tokens_count", &B::pattern_tokens_count));
}
struct SpecificName {
  // True in each value that from_pattern builds; it only marks that a name was given, without the
  // name.
  bool uses_custom_output_name = true;
  bool operator==(const SpecificName&) const = default;
};
template <class = void>
auto describe(codec::of<SpecificName>) {
  return codec::record("SpecificName", codec::field("uses_custom_output_name", &SpecificName::uses_custom_output_name));
}
using Variant = std::variant<BuildFromPattern, SpecificName>;
// The description carries the name of the wrapper OutputFileNameAnalytics and not that of the
// alias, because the wrapper is transparent and this union is what the JSON shows in its place.
template <class = void>
auto describe(codec::of<Variant>) {
  return codec::tagged("type", "OutputFileNameAnalytics", codec::variant<BuildFromPattern>("buildFromPattern"),
                       codec::variant<SpecificName>("specificName"));
}
}  // namespace output_name_analytics

// The kind of an output-name choice: for a pattern, which placeholders it
// uses and whether it differs from the default; never the text itself.
struct OutputFileNameAnalytics {
  // A default-made value holds BuildFromPattern, the first alternative, with all its switches off
  // and a count of zero.
  output_name_analytics::Variant value;
  bool operator==(const OutputFileNameAnalytics&) const = default;

  // Needs default_pattern only for the comparison and keeps no reference to it, so the text behind
  // the view has to live no longer than the call. For a choice that is not a pattern it is not
  // looked at.
  static OutputFileNameAnalytics from_pattern(const mf::OutputFileNameParams& params,
                                              std::string_view default_pattern);
};
// The wrapper adds no level to the JSON: the tagged object stands directly under the key of the
// member that holds it, with no "value" key between.
template <class = void>
auto describe(codec::of<OutputFileNameAnalytics>) {
  return codec::transparent(&OutputFileNameAnalytics::value);
}

// How the user has set the application up, as usage events carry it.
struct MediaProcessingSettings {
  // The initial values below are what a snapshot shows until it is filled. They are not all off:
  // retry_larger_outputs_enabled and drop_directories_enabled start as true.
  bool hardware_acceleration_enabled = false;
  bool retry_larger_outputs_enabled = true;
  ConcurrentJobsAnalytics concurrent_jobs;
  // Filled only for the finish event; left out of the written object when empty.
  std::vector<ActualMediaPresetsAnalytics> actual_media_presets;
  bool enable_copy_fs_metadata = false;
  mf::InputFileBehaviourParams input_file_behaviour_params = mf::InputFileBehaviourParams::Keep;
  OutputFileDirectoryAnalytics output_file_directory;
  OutputFileNameAnalytics output_file_name;
  bool output_files_to_clipboard_on_complete_enabled = false;
  bool clipboard_auto_compression_enabled = false;
  // An empty list here is still written under its key; in this record only actual_media_presets is
  // dropped when empty.
  std::vector<mf::MediaType> clipboard_auto_compression_media_types;
  bool clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled = false;
  bool deeplink_compression_show_popover_enabled = false;
  bool watch_directories_enabled = false;
  bool watch_directories_show_popover_enabled = false;
  bool drop_directories_enabled = true;
  // Set explicitly, because the union by itself would start as Unlimited, its first alternative.
  DropDirectoriesDepthAnalytics drop_directories_depth = drop_depth_analytics::Limited{1};
  std::vector<mf::MediaType> drop_directories_media_types;
  bool operator==(const MediaProcessingSettings&) const = default;

  // The settings as they are now: the selected reusable preset's file
  // settings, then the user settings one by one. Fails only when the preset's
  // file settings cannot be read. Built by quenlo_analytics_processing_settings.
  static runtime::Task<Result<MediaProcessingSettings>> collect(const usersettings::storage::Storage& user_settings,
                                                                const mediapresets::storage::Storage& presets,
                                                                const remote_config_manifest::storage::Storage& manifest,
                                                                std::string default_pattern);
};
template <class = void>
auto describe(codec::of<MediaProcessingSettings>) {
  using S = MediaProcessingSettings;
  // actual_media_presets is the one member that may be missing. Since it is left out when empty,
  // it also has to be defaulted, or a snapshot written without it could not be read back.
  return codec::record(
      "MediaProcessingSettings", codec::field("hardware_acceleration_enabled", &S::hardware_acceleration_enabled),
      codec::field("retry_larger_outputs_enabled", &S::retry_larger_outputs_enabled),
      codec::field("concurrent_jobs", &S::concurrent_jobs),
      codec::defaulted("actual_media_presets", &S::actual_media_presets).omitted_when_empty(),
      codec::field("enable_copy_fs_metadata", &S::enable_copy_fs_metadata),
      codec::field("input_file_behaviour_params", &S::input_file_behaviour_params),
      codec::field("output_file_directory", &S::output_file_directory),
      codec::field("output_file_name", &S::output_file_name),
      codec::field("output_files_to_clipboard_on_complete_enabled", &S::output_files_to_clipboard_on_complete_enabled),
      codec::field("clipboard_auto_compression_enabled", &S::clipboard_auto_compression_enabled),
      codec::field("clipboard_auto_compression_media_types", &S::clipboard_auto_compression_media_types),
      codec::field("clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled",
                   &S::clipboard_auto_compression_output_files_to_clipboard_on_complete_enabled),
      codec::field("deeplink_compression_show_popover_enabled", &S::deeplink_compression_show_popover_enabled),
      codec::field("watch_directories_enabled", &S::watch_directories_enabled),
      codec::field("watch_directories_show_popover_enabled", &S::watch_directories_show_popover_enabled),
      codec::field("drop_directories_enabled", &S::drop_directories_enabled),
      codec::field("drop_directories_depth", &S::drop_directories_depth),
      codec::field("drop_directories_media_types", &S::drop_directories_media_types));
}

// ---------------------------------------------------------------- file status

namespace job_progress {
// Stands for a job that runs without a known percentage, so that no number has to be made up for
// it.
struct Indeterminate {
  bool operator==(const Indeterminate&) const = default;
};
struct Determinate {
  float percent = 0;
  bool operator==(const Determinate&) const = default;
};
// Transparent, so that the bare number follows the tag and no "percent" key appears.
template <class = void>
auto describe(codec::of<Determinate>) { return codec::transparent(&Determinate::percent); }
}  // namespace job_progress
using JobProgress = std::variant<job_progress::Indeterminate, job_progress::Determinate>;
namespace job_progress {
// Here the name of the alternative is the key around the value, not a "type" member beside it: a
// percent of 42.5 comes out as {"determinate":42.5}.
template <class = void>
auto describe(codec::of<JobProgress>) {
  return codec::external("JobProgress", codec::variant<Indeterminate>("indeterminate"),
                         codec::variant<Determinate>("determinate"));
}
}  // namespace job_progress

namespace file_status {
struct Success {
  bool operator==(const Success&) const = default;
};
// Within this namespace the name Error means this struct and hides the general error type that the
// event builders take.
struct Error {
  std::string message;
  ext::engine::JobStage stage;
  bool operator==(const Error&) const = default;
};
template <class = void>
auto describe(codec::of<Error>) {
  return codec::record("Error", codec::field("message", &Error::message), codec::field("stage", &Error::stage));
}
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Progress {
  JobProgress progress;
  bool operator==(const Progress&) const = default;
};
// Transparent like Determinate, so the layers collapse: a running file at 42.5 percent has the
// status {"progress":{"determinate":42.5}}.
template <class = void>
auto describe(codec::of<Progress>) { return codec::transparent(&Progress::progress); }
}  // namespace file_status
using MediaFileStatus = std::variant<file_status::Success, file_status::Error, file_status::Idle, file_status::Progress>;
namespace file_status {
// The keys are a contract of their own, separate from the type names. Success is the first
// alternative and therefore what a default-made status would hold, so holders have to set their
// starting status themselves.
template <class = void>
auto describe(codec::of<MediaFileStatus>) {
  return codec::external("MediaFileStatus", codec::variant<Success>("success"), codec::variant<Error>("error"),
                         codec::variant<Idle>("idle"), codec::variant<Progress>("progress"));
}
}  // namespace file_status

// ---------------------------------------------------------------- per-file records

// One supported file of an add call.
struct MediaFilesAddInputFileInfo {
  // May be unset here, while MediaFileInfo requires a type for each file it describes.
  std::optional<mf::MediaType> media_type;
  std::string input_file_extension;
  // Unset means that no size is given, which a zero could not express since a file may really be
  // empty. The readable text is a separate member and may be unset on its own.
  std::optional<std::uint64_t> input_size;
  std::optional<std::string> input_size_readable;
  // These three switches tell only whether something was present for the file; what it contained
  // is not recorded through them.
  bool has_file_params = false;
  bool has_presets_global = false;
  bool has_presets_override = false;
  // Unset is a state apart from SameAsInput, which is itself a choice. The same holds for the next
  // three members, where a default value would look like a decision.
  std::optional<OutputFileDirectoryAnalytics> output_file_directory;
  std::optional<OutputFileNameAnalytics> output_file_name;
  std::optional<mf::InputFileBehaviourParams> input_file_behaviour_params;
  std::optional<bool> enable_copy_fs_metadata;
  bool operator==(const MediaFilesAddInputFileInfo&) const = default;
};
template <class = void>
auto describe(codec::of<MediaFilesAddInputFileInfo>) {
  using I = MediaFilesAddInputFileInfo;
  return codec::record("MediaFilesAddInputFileInfo", codec::field("media_type", &I::media_type),
                       codec::field("input_file_extension", &I::input_file_extension),
                       codec::field("input_size", &I::input_size),
                       codec::field("input_size_readable", &I::input_size_readable),
                       codec::field("has_file_params", &I::has_file_params),
                       codec::field("has_presets_global", &I::has_presets_global),
                       codec::field("has_presets_override", &I::has_presets_override),
                       codec::field("output_file_directory", &I::output_file_directory),
                       codec::field("output_file_name", &I::output_file_name),
                       codec::field("input_file_behaviour_params", &I::input_file_behaviour_params),
                       codec::field("enable_copy_fs_metadata", &I::enable_copy_fs_metadata));
}

// One file the media-files handler holds, with the state of its job.
struct MediaFileInfo {
  mf::MediaFileSource source;
  // Both alternatives of the union state a way in which a file came to run, so a file with neither
  // needs the unset state.
  std::optional<MediaFileExecutionSource> execution_source;
  mf::MediaType media_type = mf::MediaType::Video;
  std::string input_file_extension;
  // The input size is a plain number, while the output members below are optional: a file can be
  // held before it has any output, and a zero there would read as an empty result.
  std::uint64_t input_size = 0;
  std::string input_size_readable;
  std::optional<std::string> output_format;
  std::optional<std::uint64_t> output_size;
  std::optional<std::string> output_size_readable;
  // Signed, since the output may be smaller or larger than the input and the unsigned sizes could
  // not show the direction.
  std::optional<std::int32_t> output_size_difference_percentage;
  // Belongs to this file alone; the finish event has a duration of its own for the whole.
  std::optional<std::uint64_t> duration_millis;
  // Set explicitly, because a default-made MediaFileStatus holds Success, and a file that has not
  // run must not be reported as done.
  MediaFileStatus status = file_status::Idle{};
  bool operator==(const MediaFileInfo&) const = default;
};
template <class = void>
auto describe(codec::of<MediaFileInfo>) {
  using M = MediaFileInfo;
  return codec::record("MediaFileInfo", codec::field("source", &M::source),
                       codec::field("execution_source", &M::execution_source),
                       codec::field("media_type", &M::media_type),
                       codec::field("input_file_extension", &M::input_file_extension),
                       codec::field("input_size", &M::input_size),
                       codec::field("input_size_readable", &M::input_size_readable),
                       codec::field("output_format", &M::output_format), codec::field("output_size", &M::output_size),
                       codec::field("output_size_readable", &M::output_size_readable),
                       codec::field("output_size_difference_percentage", &M::output_size_difference_percentage),
                       codec::field("duration_millis", &M::duration_millis), codec::field("status", &M::status));
}

// ---------------------------------------------------------------- event variants

struct MediaPresetsUpdate {
  // The snapshot is held by value, so the event keeps the settings as they were when it was built,
  // even if they change before it is sent.
  MediaProcessingSettings processing_settings;
  nlohmann::json media_presets_summary;  // required, may be null
};
template <class = void>
auto describe(codec::of<MediaPresetsUpdate>) {
  return codec::record("MediaPresetsUpdate", codec::field("processing_settings", &MediaPresetsUpdate::processing_settings),
                       codec::field("media_presets_summary", &MediaPresetsUpdate::media_presets_summary));
}

// Like the other event structs here it defines no comparison, though the records inside it do, so
// an EventKind cannot be compared as a whole either.
struct MediaFilesAdd {
  mf::MediaFileSource source;
  // Counts all files of the call, and the next member only the supported ones: 5 and 3 mean that 2
  // were not supported. The records in input_files describe supported files, so the difference
  // shows only in these counts.
  std::uint64_t input_files_count = 0;
  std::uint64_t supported_input_files_count = 0;
  std::vector<MediaFilesAddInputFileInfo> input_files;
  MediaProcessingSettings processing_settings;
};
template <class = void>
auto describe(codec::of<MediaFilesAdd>) {
  using A = MediaFilesAdd;
  return codec::record("MediaFilesAdd", codec::field("source", &A::source),
                       codec::field("input_files_count", &A::input_files_count),
                       codec::field("supported_input_files_count", &A::supported_input_files_count),
                       codec::field("input_files", &A::input_files),
                       codec::field("processing_settings", &A::processing_settings));
}

struct MediaFilesExecutionTrigger {
  // What started this run as a whole. The files below carry their own execution_source, which may
  // differ from it or be unset.
  MediaFilesTriggerSource source;
  std::vector<MediaFileInfo> media_files;
  MediaProcessingSettings processing_settings;
};
template <class = void>
auto describe(codec::of<MediaFilesExecutionTrigger>) {
  using T = MediaFilesExecutionTrigger;
  return codec::record("MediaFilesExecutionTrigger", codec::field("source", &T::source),
                       codec::field("media_files", &T::media_files),
                       codec::field("processing_settings", &T::processing_settings));
}

// Has no source member of its own, unlike the trigger event; how the files came to run is told by
// the execution_source of each record.
struct MediaFilesExecutionFinish {
  std::vector<MediaFileInfo> media_files;
  // In this event the snapshot also carries actual_media_presets, so its JSON can have a key that
  // the snapshots of the other events leave out.
  MediaProcessingSettings processing_settings;
  // One time for the whole event, which need not equal the sum of the files' own durations. It is
  // a 64-bit number, so unlike the 128-bit durations of the bootstrap events it cannot fail the
  // range check of to_json_value.
  std::uint64_t duration_millis = 0;
};
template <class = void>
auto describe(codec::of<MediaFilesExecutionFinish>) {
  using F = MediaFilesExecutionFinish;
  return codec::record("MediaFilesExecutionFinish", codec::field("media_files", &F::media_files),
                       codec::field("processing_settings", &F::processing_settings),
                       codec::field("duration_millis", &F::duration_millis));
}

}  // namespace quenlo::features::analytics::events
