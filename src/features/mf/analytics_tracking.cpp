/*
 * Turns the state of the handler's files and the engine's jobs into analytics events and hands
 * them to the tracker. Each event joins two parts: records per file, and the processing settings,
 * which are collected asynchronously from the handler's stores once those are known to be set. The
 * three kinds of event treat failures differently: the added-files path reports them itself, while
 * the trigger and finish functions return them to their caller. For the finish event that caller
 * is the last function here, which computes the combined status and reports what went wrong.
 */
#include "features/mf/analytics_tracking.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "corvane/path.hpp"
#include "features/analytics/tracker.hpp"
#include "features/ext/engine/state.hpp"
#include "features/mediapresets/storage.hpp"
#include "features/mf/analytics.hpp"
#include "features/mf/file.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/status.hpp"
#include "features/mf/supported_files.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace quenlo::features::mf::analytics {

namespace {

namespace ev = features::analytics::events;
namespace tracker = features::analytics::tracker;
using Sizes = std::vector<std::optional<std::uint64_t>>;

// The stores are pointers that may be unset. The coroutines below dereference them without a
// further test, so this has to pass before the first access.
Result<void> check_stores(const Handler& handler) {
  if (!handler.stores().user_settings || !handler.stores().media_presets || !handler.stores().manifest)
    return fail("media-files-handler-analytics-stores-missing");
  return {};
}

// Sizes of files that cannot be read stay absent.
Sizes read_sizes(const std::vector<std::string>& paths) {
  // Holds one entry per path in the order given. A failed read pushes an empty entry instead of
  // being skipped, because input_files_info matches sizes to files by index.
  Sizes sizes;
  sizes.reserve(paths.size());
  for (const auto& path : paths) {
    auto size = corvane::path::blocking::file_size(path);
    ignore_error(size, "the size of a file that cannot be read stays absent");
    sizes.push_back(size ? std::optional(*size) : std::nullopt);
  }
  return sizes;
}

// Gives the settings part shared by the three events. The pattern is taken into a string of its
// own, which is then moved into the collection.
runtime::Task<Result<ev::MediaProcessingSettings>> processing_settings(const Handler& handler) {
  CO_TRY_VOID(check_stores(handler));
  const Handler::Stores& stores = handler.stores();
  std::string pattern = stores.media_presets->default_pattern();
  auto settings = co_await ev::MediaProcessingSettings::collect(*stores.user_settings, *stores.media_presets,
                                                                 *stores.manifest, std::move(pattern));
  co_return settings;
}

// Lists the presets the engine holds per file, ordered by file id so that the result does not
// depend on the snapshot's order.
std::vector<ev::ActualMediaPresetsAnalytics> actual_media_presets(const Handler& handler) {
  auto files = handler.snapshot_files();
  // These pointers refer into `files`, so the snapshot has to stay alive and unchanged until the
  // loop below is done.
  std::vector<const MediaFile*> sorted;
  sorted.reserve(files.size());
  for (const auto& [id, file] : files) sorted.push_back(&file);
  // std::string compares its characters as unsigned bytes.
  std::sort(sorted.begin(), sorted.end(), [](const MediaFile* a, const MediaFile* b) { return a->id < b->id; });
  std::vector<ev::ActualMediaPresetsAnalytics> out;
  for (const MediaFile* file : sorted) {
    auto entry = handler.engine()->execution_presets.get(file->id);
    // A file for which the engine holds no presets is left out, so the list can be shorter than
    // the file map.
    if (!entry) continue;
    out.push_back({file->id, file->media_type, entry->iteration, std::move(entry->presets)});
  }
  return out;
}

// The two counts differ when the scan dropped something: five given paths of which three are
// supported give 5 and 3, with three records. `supported_files` is held by reference across the
// suspensions, so the caller has to keep it alive until the task ends.
runtime::Task<Result<ev::MediaFilesAdd>> files_added_event(const Handler& handler, MediaFileSource source,
                                                           std::uint64_t input_files_count,
                                                           const std::vector<InputFile>& supported_files) {
  CO_TRY(std::vector<ev::MediaFilesAddInputFileInfo> infos, co_await input_files_info(handler, supported_files));
  CO_TRY(ev::MediaProcessingSettings settings, co_await processing_settings(handler));
  ev::MediaFilesAdd event;
  event.source = std::move(source);
  event.input_files_count = input_files_count;
  event.supported_input_files_count = supported_files.size();
  event.input_files = std::move(infos);
  event.processing_settings = std::move(settings);
  co_return event;
}

}  // namespace

std::vector<ev::MediaFileInfo> calculate_file_info(const Handler& handler) {
  const auto files = handler.snapshot_files();
  // Each file's source and duration first, under their own locks; then the
  // jobs read where they are, not copied: at the end of a batch of thousands
  // of files the copy came on top of the event being built.
  std::vector<std::optional<ev::MediaFileExecutionSource>> sources;
  // Runs parallel to `sources` and to the iteration order of `files`: entry i of both belongs to
  // the i-th file. The snapshot is const, so the second loop meets the files in the same order.
  std::vector<std::optional<std::uint64_t>> durations;
  sources.reserve(files.size());
  durations.reserve(files.size());
  for (const auto& [id, file] : files) {
    sources.push_back(handler.get_execution_source(id));
    durations.push_back(handler.engine()->durations.duration_millis(id));
  }
  std::vector<ev::MediaFileInfo> out;
  out.reserve(files.size());
  handler.engine()->jobs.read([&](const ext::engine::state_jobs::JobMap& jobs) {
    std::size_t i = 0;
    for (const auto& [id, file] : files) {
      const auto job = jobs.find(id);
      // The job pointer leads into the engine's own map, so the record is built inside the
      // callback and the pointer is not kept beyond it. A file without a job passes null.
      out.push_back(file_info(file, job == jobs.end() ? nullptr : &job->second, durations[i], std::move(sources[i])));
      ++i;
    }
  });
  return out;
}

runtime::Task<Result<std::vector<ev::MediaFilesAddInputFileInfo>>> input_files_info(
    const Handler& handler, const std::vector<InputFile>& files) {
  // Comes first because both the manifest and the media presets are dereferenced below.
  CO_TRY_VOID(check_stores(handler));
  std::optional<std::map<std::string, MediaType>> media_types =
      co_await handler.stores().manifest->get_extension_media_types();
  if (!media_types) co_return fail("media-files-handler-analytics-extension-media-types-unreadable");

  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& file : files) paths.push_back(file.absolutePath);
  // The closure owns its paths, so the blocking job does not reach into the caller's files from
  // another thread.
  auto read = [paths = std::move(paths)] { return read_sizes(paths); };
  Result<Sizes> sizes = co_await runtime::spawn_blocking(std::move(read));

  // Fetched after the last suspension, so the reference is not held across a co_await.
  const std::string& pattern = handler.stores().media_presets->default_pattern();
  std::vector<ev::MediaFilesAddInputFileInfo> out;
  out.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Looked up as the scan looks it up, so that a file it took has a type here.
    const std::optional<MediaType> media_type = supported_files::media_type_of(files[i].absolutePath, *media_types);
    // If the blocking job itself failed, all sizes are absent and the records are still made.
    // Otherwise entry i belongs to files[i].
    const std::optional<std::uint64_t> size = sizes ? (*sizes)[i] : std::nullopt;
    out.push_back(input_file_info(files[i], media_type, size, pattern));
  }
  co_return out;
}

runtime::Task<void> track_files_added(const Handler& handler, MediaFileSource source, std::uint64_t input_files_count,
                                      const std::vector<InputFile>& supported_files) {
  // Tests the number of files given, not of those supported: four unsupported files still give an
  // event, with a supported count of 0.
  if (input_files_count == 0) co_return;
  Result<ev::MediaFilesAdd> event =
      co_await files_added_event(handler, std::move(source), input_files_count, supported_files);
  if (!event) {
    handler.app().report_error(kTrackFilesAddedError, event.error());
    co_return;
  }
  tracker::track(handler.app(), ev::Event(std::move(*event)));
}

runtime::Task<Result<void>> track_execution_trigger(const Handler& handler, ev::MediaFilesTriggerSource source) {
  // Taken before the settings are awaited, so the records show the files as they stood at the
  // start and not after whatever changed during the collection.
  std::vector<ev::MediaFileInfo> files = calculate_file_info(handler);
  CO_TRY(ev::MediaProcessingSettings settings, co_await processing_settings(handler));
  ev::MediaFilesExecutionTrigger event;
  event.source = std::move(source);
  event.media_files = std::move(files);
  event.processing_settings = std::move(settings);
  tracker::track(handler.app(), ev::Event(std::move(event)));
  co_return Result<void>{};
}

runtime::Task<Result<bool>> track_execution_finished(const Handler& handler, const MediaFilesProcessingStatus& status) {
  const auto* completed = std::get_if<processing_status::Completed>(&status.value);
  // False means there was nothing to track, which is not a failure.
  if (completed == nullptr || !completed->allSharedValues) co_return false;
  // Stays 0 without a finish time or when the finish is not after the start, as the difference
  // would not fit an unsigned value. A start of 1000 and a finish of 4500 give 3500; a finish of
  // 900 gives 0.
  std::uint64_t duration = 0;
  if (completed->timestampFinish && *completed->timestampFinish > completed->timestampStart)
    duration = *completed->timestampFinish - completed->timestampStart;

  CO_TRY(ev::MediaProcessingSettings settings, co_await processing_settings(handler));
  // The finish event alone carries the presets held for the files' runs, beside the configured
  // settings.
  settings.actual_media_presets = actual_media_presets(handler);
  std::vector<ev::MediaFileInfo> files = calculate_file_info(handler);
  ev::MediaFilesExecutionFinish event;
  event.media_files = std::move(files);
  event.processing_settings = std::move(settings);
  event.duration_millis = duration;
  tracker::track(handler.app(), ev::Event(std::move(event)));
  co_return true;
}

runtime::Task<void> track_execution_finished_if_completed(const Handler& handler) {
  const MediaFilesProcessingStatus status = handler.calculate_processing_status(false);
  Result<bool> tracked = co_await track_execution_finished(handler, status);
  // This tests the Result and not the bool inside it: a run that has not ended yields a successful
  // false and is not reported.
  if (!tracked) handler.app().report_error(kTrackExecutionError, tracked.error());
}

}  // namespace quenlo::features::mf::analytics
