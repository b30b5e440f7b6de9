#include "features/mf/add_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvane/path.hpp"
#include "features/analytics/events/media_payloads.hpp"
#include "features/ext/engine/debug_traces/writer.hpp"
#include "features/ext/engine/media_file.hpp"
#include "features/ext/engine/state.hpp"
#include "features/frontend_events/events.hpp"
#include "features/mf/analytics_tracking.hpp"
#include "features/mf/file.hpp"
#include "features/mf/file_params/output_directory.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/handler.hpp"
#include "features/mf/listed_ids.hpp"
#include "features/mf/popover_observer.hpp"
#include "features/mf/protected_probe.hpp"
#include "features/mf/supported_files.hpp"
#include "features/mf/trigger.hpp"
#include "features/remote_config_manifest/storage.hpp"
#include "features/usersettings/storage.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/file_extension.hpp"
#include "utils/lower_case.hpp"
#include "utils/strings.hpp"
#include "utils/system_path.hpp"

namespace quenlo::features::mf {

namespace {

namespace engine = ext::engine;
using engine::debug_traces::DebugTrace;
using engine::debug_traces::InnerEvent;

constexpr std::string_view kContext = "handle-new-files";

// Queues one trace: a commit per added file would make adding a long list
// wait on the disk. Readers of traces have the queue stored first, and the
// store reports its own failures.
void record_trace(const Handler& handler, std::string path, std::string id, InnerEvent event) {
  std::vector<quenlo::Result<DebugTrace>> traces;
  traces.push_back(DebugTrace::make(std::move(path), std::move(id), std::nullopt, std::move(event)));
  engine::debug_traces::queue_traces(handler.database(), handler.app(), std::move(traces));
}

// The files of one call as files: later spellings of a file that came
// earlier, and the queued file each one already is, by whatever path it was
// added.
struct SameFiles {
  std::vector<InputFile> unique;
  // A later spelling to the first.
  std::map<std::string, std::string> aliases;
  // A path to the id of the queued file it leads to.
  std::map<std::string, std::string> queued;
  // The file each path of `unique` leads to, when it could be read.
  std::map<std::string, file_paths::FileId> ids;
  // Where each path of `unique` leads, taken as it is handed over.
  std::map<std::string, engine::HandedOverInput> handed_over;
  // The size of each path of `unique` that is a regular file, read with its id.
  std::map<std::string, std::uint64_t> sizes;
};

using FileKey = std::pair<dev_t, ino_t>;
FileKey key_of(const file_paths::FileId& id) { return {id.device, id.inode}; }

runtime::Task<Result<SameFiles>> same_files(const Handler& handler, std::vector<InputFile> files) {
  auto own = [files = std::move(files)] {
    SameFiles out;
    // A file to the first path of this call that leads to it.
    std::map<FileKey, std::string> seen;
    for (const InputFile& file : files) {
      struct ::stat status {};
      std::optional<file_paths::FileId> found;
      if (::stat(file.absolutePath.c_str(), &status) == 0) found = file_paths::FileId{status.st_dev, status.st_ino};
      if (found) {
        const auto [earlier, first] = seen.try_emplace(key_of(*found), file.absolutePath);
        if (!first) {
          out.aliases.emplace(file.absolutePath, earlier->second);
          continue;
        }
        out.ids.emplace(file.absolutePath, *found);
        if (S_ISREG(status.st_mode)) out.sizes.emplace(file.absolutePath, static_cast<std::uint64_t>(status.st_size));
        if (auto place = engine::media_file::handed_over_input(file.absolutePath))
          out.handed_over.emplace(file.absolutePath, std::move(*place));
      }
      out.unique.push_back(file);
    }
    return out;
  };
  CO_TRY(SameFiles out, co_await runtime::spawn_blocking(std::move(own)));
  if (out.ids.empty()) co_return out;

  // Then the queued file each one already is, wherever it was added.
  std::vector<std::string> paths;
  std::vector<file_paths::FileId> wanted;
  for (const auto& [path, id] : out.ids) {
    paths.push_back(path);
    wanted.push_back(id);
  }
  ListedIds::ListSource list = [&handler](bool whole) { return handler.listed_path_changes(whole); };
  CO_TRY(std::vector<std::vector<std::string>> matched,
         co_await ListedIds::matches(handler.listed_ids(), std::move(list), std::move(wanted)));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (const std::string& listed : matched[i]) {
      if (const std::optional<MediaFile> file = handler.find_file_by_path(listed)) {
        out.queued.emplace(paths[i], file->id);
        break;
      }
    }
  }
  co_return out;
}

// The queued file at this path byte for byte, else the one it leads to.
Result<std::optional<MediaFile>> queued_file(const Handler& handler, const SameFiles& same, const std::string& path) {
  std::optional<MediaFile> found = handler.find_file_by_path(path);
  if (found) return found;
  const auto id = same.queued.find(path);
  if (id == same.queued.end()) return std::nullopt;
  return handler.get_file(id->second);
}

// A queued path handed over again leads to the file there now while it
// still resolves to the same place: a new version saved under its name is
// the user's file, a link put in its place leads elsewhere and is not.
void renew_handed_over(Handler& handler, const SameFiles& same, const std::string& path, const std::string& id) {
  const auto now = same.handed_over.find(path);
  if (now == same.handed_over.end()) return;
  const std::optional<engine::HandedOverInput> before = handler.handed_over(id);
  if (before && before->resolved_path != now->second.resolved_path) return;
  handler.set_handed_over(id, now->second);
}

// Every later spelling answers what its first one did.
void answer_aliases(FileAddStatusMap& statuses, const SameFiles& same) {
  for (const auto& [alias, first] : same.aliases)
    if (const auto status = statuses.find(first); status != statuses.end()) statuses.insert_or_assign(alias, status->second);
}

// The sort key of the second pass: the file name, invalid UTF-8 replaced; a
// path without one sorts first.
std::optional<std::string> name_key(const std::string& path) {
  auto name = utils::file_name(path);
  if (!name) return std::nullopt;
  return utils::utf8_lossy(*name);
}

}  // namespace

bool any_file_accepted(const FileAddStatusMap& statuses) {
  return std::any_of(statuses.begin(), statuses.end(),
                     [](const auto& entry) { return !std::holds_alternative<add_status::Skipped>(entry.second); });
}

// ---------------------------------------------------------------- filter

runtime::Task<Result<std::vector<InputFile>>> Handler::filter_supported_files(std::vector<InputFile> files,
                                                                              MediaFileSource source) const {
  const usersettings::storage::Storage& settings = *stores().user_settings;
  const std::vector<InputFile> distinct = supported_files::distinct_inputs(files);
  std::optional<std::vector<MediaType>> restriction;
  if (std::holds_alternative<source::ClipboardMonitor>(source))
    restriction = co_await settings.get(usersettings::settings::clipboard_auto_compression_media_types);
  std::vector<std::string> excluded;
  if (supported_files::excludes_predicted_outputs(source)) {
    excluded = engine()->predicted_outputs.all();
  }
  std::vector<std::string> paths;
  paths.reserve(distinct.size());
  for (const InputFile& input : distinct) paths.push_back(input.absolutePath);
  CO_TRY_CTX(std::vector<std::string> collected,
             co_await supported_files::collect(settings, *stores().manifest, std::move(paths), std::move(restriction)),
             "handle-new-files-supported-files-filter");
  co_return supported_files::pair_with_inputs(distinct, collected, excluded);
}

// ---------------------------------------------------------------- settings of a file

void Handler::apply_input_file(const std::string& id, const InputFile& input) {
  if (std::optional<MediaFile> file = get_file(id)) {
    file->presets_global = input.presetsGlobal;
    file->has_source_settings_override = input.hasSourceSettingsOverride;
    insert_file(std::move(*file));
  }
  set_per_file_params(id, input.sourceParams.value_or(CurrentFileParams{}));
  set_file_params(id, input.params.value_or(CurrentFileParams{}));
  if (input.presetsOverride)
    set_media_presets_override(id, *input.presetsOverride);
  else
    remove_media_presets_override(id);
}

void Handler::sanitize_quality_override(InputFile& input, MediaType type, const nlohmann::json& presets_options,
                                        const MediaFileSource& source) const {
  if (!input.presetsOverride || !input.presetsOverride->is_object()) return;
  nlohmann::json& override_ = *input.presetsOverride;
  const auto quality = override_.find("quality");
  if (quality == override_.end()) return;

  std::optional<std::string> requested;
  if (quality->is_string()) {
    requested = quality->get<std::string>();
  } else if (quality->is_object()) {
    const auto inner = quality->find("type");
    if (inner != quality->end() && inner->is_string()) requested = inner->get<std::string>();
  }
  std::string reason;
  if (!requested) {
    reason = "invalid-quality-shape";
  } else if (utils::trim_unicode_whitespace(*requested).empty() ||
             !engine::media_file::quality_option_exists(presets_options, type, *requested)) {
    reason = *requested;
  } else {
    if (quality->is_string()) *quality = nlohmann::json{{"type", *requested}};
    return;
  }
  override_.erase("quality");
  const std::string source_name = source_text(source);
  const nlohmann::json payload{
      {"source", source_name}, {"media_type", media_type_name(type)}, {"quality", reason}};
  app().report_error("media-files-quality-override-sanitized",
                     Error::msg("media-files-quality-override-sanitized source=" + source_name +
                                " media_type=" + std::string(media_type_name(type)) + " quality=" + reason),
                     &payload);
}

// ---------------------------------------------------------------- adding

runtime::Task<Result<FileAddStatusMap>> Handler::handle_new_files(std::shared_ptr<Handler> handler,
                                                                  std::vector<InputFile> files,
                                                                  MediaFileSource source, NewFilesMode mode) {
  // Refused before anything is added. A path holding NUL would be read as
  // the file its prefix names.
  for (InputFile& file : files) {
    CO_TRY_VOID_CTX(utils::check_system_path(file.absolutePath), "handle-new-files-input-path path=" + file.absolutePath);
    if (file.params) CO_TRY_VOID(check_output_directory(*file.params));
    if (file.sourceParams) CO_TRY_VOID(check_output_directory(*file.sourceParams));
    file.absolutePath = file_paths::lexically_normal(file.absolutePath);
  }
  co_await handler->wait_until_started();
  runtime::AsyncMutex::Guard guard = co_await handler->lock_operations();
  FileAddStatusMap statuses;
  const auto& jobs = handler->engine()->jobs;
  const usersettings::storage::Storage& settings = *handler->stores().user_settings;

  const std::uint64_t input_count = files.size();
  CO_TRY(std::vector<InputFile> found, co_await handler->filter_supported_files(std::move(files), source));
  CO_TRY_CTX(SameFiles same, co_await same_files(*handler, std::move(found)), kContext);
  std::vector<InputFile> supported = std::move(same.unique);
  co_await mf::analytics::track_files_added(*handler, source, input_count, supported);
  if (!supported.empty()) {
    std::vector<std::string> paths;
    paths.reserve(supported.size());
    for (const InputFile& file : supported) paths.push_back(file.absolutePath);
    protected_files_access::spawn_probe(std::move(paths), handler->app());
  }

  bool drop_setting_is_replace = false;
  if (std::holds_alternative<source::MainWindow>(source))
    drop_setting_is_replace = co_await settings.get(usersettings::settings::main_window_file_drop_behaviour) ==
                              usersettings::MainWindowFileDropBehaviour::Replace;
  const bool replace = replaces_list(source, drop_setting_is_replace);
  const bool automatic = starts_automatically(source);
  const bool busy = jobs.any_busy_or_queued();
  const bool idle = !busy;

  if (replace && idle) {
    CancelJobReason reason = CancelJobReason::make("handle_new_files_replacing_idle_jobs");
    CO_TRY_VOID_CTX(co_await cancel_all_jobs(handler, std::move(reason), false, false), kContext);
  }

  // Files whose extension maps to nothing were left out by the scan already;
  // a map that cannot be read leaves them all skipped.
  std::optional<supported_files::ExtensionMap> mapping = co_await handler->stores().manifest->get_extension_media_types();
  const supported_files::ExtensionMap extensions = mapping ? std::move(*mapping) : supported_files::ExtensionMap();
  CO_TRY_CTX(const nlohmann::json options, co_await handler->stores().manifest->get_presets_options(),
             "handle-new-files-presets-options");

  std::size_t new_files = 0;
  for (InputFile& file : supported) {
    CO_TRY_CTX(const std::optional<MediaFile> queued, queued_file(*handler, same, file.absolutePath), kContext);
    if (!queued) {
      ++new_files;
      continue;
    }
    statuses.insert_or_assign(file.absolutePath, add_status::AlreadyExists{queued->id});
    handler->sanitize_quality_override(file, queued->media_type, options, source);
    handler->apply_input_file(queued->id, file);
    renew_handed_over(*handler, same, file.absolutePath, queued->id);
  }

  if (new_files == 0) {
    if (mode == NewFilesMode::TriggerIfIdle && !supported.empty()) {
      const bool busy_now = jobs.any_busy_or_queued();
      if (!busy_now) {
        MediaFilesTriggerSource trigger_source{
            features::analytics::events::trigger_source::HandleNewFilesTriggerIfIdle{true, source, false}};
        CO_TRY_VOID_CTX(co_await trigger(handler, std::move(trigger_source), true), kContext);
      }
    }
    answer_aliases(statuses, same);
    co_return statuses;
  }

  std::vector<InputFile> ordered = supported;
  std::stable_sort(ordered.begin(), ordered.end(), [](const InputFile& a, const InputFile& b) {
    return name_key(a.absolutePath) < name_key(b.absolutePath);
  });

  for (InputFile& file : ordered) {
    const std::string& path = file.absolutePath;
    CO_TRY_CTX(const std::optional<MediaFile> queued, queued_file(*handler, same, path), kContext);
    if (queued) {
      statuses.insert_or_assign(path, add_status::AlreadyExists{queued->id});
      continue;
    }
    const std::optional<std::string> extension = utils::file_extension(path);
    if (!extension) {
      statuses.insert_or_assign(path, add_status::Skipped{"file-extension-missing"});
      continue;
    }
    const auto mapped = extensions.find(utils::lower_case(*extension));
    if (mapped == extensions.end()) {
      statuses.insert_or_assign(path, add_status::Skipped{"media-type-unknown"});
      continue;
    }
    const MediaType type = mapped->second;
    handler->sanitize_quality_override(file, type, options, source);
    std::string id = new_file_id();
    // Read with the file's id for a long list at once; measured on its own
    // (and failing the call as before) only where that found no file.
    std::uint64_t size = 0;
    if (const auto known = same.sizes.find(path); known != same.sizes.end()) {
      size = known->second;
    } else {
      auto measure = [&path] { return corvane::path::blocking::file_size(path); };
      CO_TRY_CTX(size, co_await runtime::spawn_blocking(measure), "media-files-handle-new-calculate-input-size");
    }

    // Only adding inserts records, and it holds the operations lock: nothing
    // can insert this path between the look-up above and the insert below.
    MediaFile record{.id = id,
                     .input_path = path,
                     .thumbnail_path = std::nullopt,
                     .presets_global = file.presetsGlobal,
                     .input_file_size = size,
                     .has_source_settings_override = false,
                     .media_type = type,
                     .file_source = source};
    handler->insert_file(std::move(record));
    if (const auto found = same.ids.find(path); found != same.ids.end())
      handler->set_added_file(id, found->second);
    if (const auto place = same.handed_over.find(path); place != same.handed_over.end())
      handler->set_handed_over(id, place->second);
    statuses.insert_or_assign(path, add_status::Added{id});
    handler->request_thumbnail(id);

    InnerEvent added{InnerEvent::FileAdded{source, file.params, file.presetsOverride}};
    record_trace(*handler, path, id, std::move(added));
    handler->apply_input_file(id, file);

    const bool busy_now = jobs.any_busy_or_queued();
    if (busy_now) {
      engine::Job queued_job{engine::Job::Queued{id, path}};
      handler->engine()->jobs.insert(id, std::move(queued_job));
      const MediaFileExecutionSource execution{features::analytics::events::execution_source::QueuedWhileProcessing{source}};
      handler->set_execution_sources({id}, execution);
      InnerEvent enqueued{InnerEvent::JobEnqueued{}};
      record_trace(*handler, path, id, std::move(enqueued));
    }
  }

  if (idle && (automatic || mode == NewFilesMode::TriggerIfIdle)) {
    MediaFilesTriggerSource trigger_source{
        features::analytics::events::trigger_source::HandleNewFilesTriggerIfIdle{false, source, replace && automatic}};
    CO_TRY_VOID_CTX(co_await trigger(handler, std::move(trigger_source), true), kContext);
  } else if (!idle && !jobs.any_busy()) {
    // Between one job's end and the pass that starts the next: the files
    // just queued are admitted now rather than left to a pass already taken.
    CO_TRY_VOID_CTX(co_await trigger::trigger_execution(handler, false), kContext);
  }

  handler->emit_state_to_frontend(false);

  const bool popover_files = handler->has_popover_files();
  popover_observer::Notice notice{popover_observer::NoticeKind::FilesAdded, source, popover_files};
  CO_TRY_VOID_CTX(co_await popover_observer::notify(handler->popover_observer(), std::move(notice)),
                  "handle-new-files-popover-observer-notify");
  answer_aliases(statuses, same);
  co_return statuses;
}

// ---------------------------------------------------------------- deferred files

namespace {

struct DeferredCell {
  std::mutex mutex;
  std::optional<std::vector<InputFile>> files;
};

DeferredCell& deferred_cell() {
  static DeferredCell cell;
  return cell;
}

}  // namespace

std::optional<std::vector<InputFile>> deferred_files_init(std::vector<InputFile> files) {
  DeferredCell& cell = deferred_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.files) return files;
  cell.files = std::move(files);
  return std::nullopt;
}

runtime::Task<void> handle_deferred_files(std::shared_ptr<Handler> handler) {
  std::optional<std::vector<InputFile>> files;
  {
    DeferredCell& cell = deferred_cell();
    std::lock_guard lock(cell.mutex);
    files = cell.files;
  }
  if (!files) co_return;
  MediaFileSource opened = source::AppOpen{};
  auto added = co_await Handler::handle_new_files(handler, std::move(*files), std::move(opened), NewFilesMode::JustAdd);
  if (added) co_return;
  shell::App& app = handler->app();
  app.report_error("mf-handle-deferred-files-error", added.error());
  Result<void> shown =
      frontend_events::emit_core_error(app, "deferred-media-files-error", added.error(), added.error().render());
  ignore_error(shown, "the error is tracked already");
}

}  // namespace quenlo::features::mf
