#include "features/mf/handler.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "features/ext/engine/context.hpp"
#include "features/ext/engine/media_file.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/sql/database.hpp"
#include "features/mf/file.hpp"
#include "features/output_names/provider.hpp"
#include "features/mf/popover_observer.hpp"
#include "features/mf/status.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/locked.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mf {

namespace {

namespace engine = ext::engine;

constexpr std::string_view kFilesLock = "media-files-handler-state-poisoned";
constexpr std::string_view kParamsLock = "media-files-handler-per-file-params-poisoned";
constexpr std::string_view kSerializedLock = "media-files-handler-serialized-state-poisoned";

using FileMap = std::unordered_map<std::string, MediaFile>;
using AddedMap = std::unordered_map<std::string, file_paths::FileId>;
using ParamsMap = std::unordered_map<std::string, PerFileParamsEntry>;
using OverrideMap = std::unordered_map<std::string, nlohmann::json>;
using SourceMap = std::unordered_map<std::string, MediaFileExecutionSource>;

constexpr std::string_view kSourcesLock = "media-files-handler-execution-sources-poisoned";

// Which half of a per-file entry a writer changes.
enum class Half : std::uint8_t { Own, Source };

std::optional<CurrentFileParams>& half_of(PerFileParamsEntry& entry, Half half) {
  return half == Half::Own ? entry.params : entry.sourceParams;
}

void write_half(ParamsMap& entries, const std::string& id, Half half, CurrentFileParams params) {
  auto it = entries.find(id);
  if (is_empty(params)) {
    if (it == entries.end()) return;
    half_of(it->second, half).reset();
    if (!it->second.params && !it->second.sourceParams) entries.erase(it);
    return;
  }
  if (it == entries.end()) it = entries.emplace(id, PerFileParamsEntry{}).first;
  half_of(it->second, half) = std::move(params);
}

// The event's payload: the state's text as one JSON string.
shell::JsonText payload_of(std::string_view text) {
  return shell::JsonText(utils::quoted(text, utils::Escapes::Json));
}

}  // namespace

// ---------------------------------------------------------------- IdSet

using IdMap = std::unordered_set<std::string>;

struct IdSet::Ids {
  utils::Locked<IdMap> ids;
};

Result<void> IdSet::insert(const std::string& id) {
  return ids_->ids.with(lock_error_, [&](IdMap& ids) { ids.insert(id); });
}

Result<bool> IdSet::contains(std::string_view id) const {
  return ids_->ids.with(lock_error_, [&](const IdMap& ids) { return ids.contains(std::string(id)); });
}

Result<void> IdSet::erase(std::string_view id) {
  return ids_->ids.with(lock_error_, [&](IdMap& ids) { ids.erase(std::string(id)); });
}

Result<void> IdSet::clear() {
  return ids_->ids.with(lock_error_, [](IdMap& ids) { ids.clear(); });
}

// ---------------------------------------------------------------- Handler

struct Handler::Impl {
  Impl(shell::App& a, ext::sql::Database db, Stores s, StartJob start)
      : app(&a),
        database(db),
        stores(std::move(s)),
        engine_state(std::make_shared<engine::State>(a, std::move(db))),
        start_job(std::move(start)) {}

  shell::App* app;
  ext::sql::Database database;
  Stores stores;
  std::shared_ptr<engine::State> engine_state;

  runtime::AsyncMutex operations;
  runtime::AsyncMutex file_settings;
  // Set once, by hold_until_started(), before any caller can come.
  std::optional<runtime::Ready> startup;
  utils::Locked<FileMap> files;
  utils::Locked<AddedMap> added_files;
  utils::Locked<ParamsMap> per_file_params;
  utils::Locked<OverrideMap> presets_overrides;
  IdSet cancelled{"media-files-handler-cancelled-ids-poisoned"};
  IdSet restart_suppressed{"media-files-handler-restart-suppressed-ids-poisoned"};
  utils::Locked<SourceMap> execution_sources;
  StartJob start_job;
  std::shared_ptr<const engine::Context> job_context;
  std::unique_ptr<popover_observer::State> popover{
      std::make_unique<popover_observer::State>(kPopoverNotificationCapacity)};

  // The last text sent of each event; changed by emitting alone.
  mutable utils::Locked<std::string> serialized_files{"{}"};
  mutable utils::Locked<std::string> serialized_combined_all{"{}"};
  mutable utils::Locked<std::string> serialized_combined_popover{"{}"};

  // Compares, stores and emits under the cache's lock: emitting only hands the
  // event on, and two callers cannot deliver their texts in the other order
  // than they stored them.
  Result<void> store_and_emit(utils::Locked<std::string>& cache, std::string_view event, std::string text) const {
    return cache.with(kSerializedLock, [&](std::string& cached) {
      if (cached == text) return;
      cached = std::move(text);
      app->emit(event, payload_of(cached));
    });
  }

  Result<void> resend(const utils::Locked<std::string>& cache, std::string_view event) const {
    return cache.with(kSerializedLock, [&](const std::string& cached) { app->emit(event, payload_of(cached)); });
  }
};

IdSet::IdSet(std::string lock_error) : lock_error_(std::move(lock_error)), ids_(std::make_shared<Ids>()) {}

Handler::Handler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Handler::~Handler() = default;

std::shared_ptr<Handler> Handler::create(shell::App& app, ext::sql::Database database, Stores stores,
                                         StartJob start) {
  std::shared_ptr<Handler> handler(
      new Handler(std::make_unique<Impl>(app, std::move(database), std::move(stores), std::move(start))));
  Impl& impl = *handler->impl_;
  // Held names are asked for while jobs run; a handler gone by then holds none.
  std::weak_ptr<const Handler> weak = handler;
  auto& provider = impl.stores.output_files;
  if (provider) {
    provider = provider->guarded([weak](const std::string& input) -> Result<output_file::HeldNames> {
      const std::shared_ptr<const Handler> self = weak.lock();
      if (!self) return output_file::HeldNames{};
      return self->held_output_names(input);
    });
  }
  engine::Context context{.app = &app,
                          .state = impl.engine_state,
                          .user_settings = impl.stores.user_settings,
                          .media_presets = impl.stores.media_presets,
                          .manifest = impl.stores.manifest,
                          .dependencies = impl.stores.dependencies,
                          .output_names = provider,
                          .held_paths = [weak](const std::string& input) -> Result<std::vector<std::string>> {
                            const std::shared_ptr<const Handler> self = weak.lock();
                            if (!self) return std::vector<std::string>{};
                            output_file::HeldNames held = TRY(self->held_output_names(input));
                            return std::move(held.paths);
                          }};
  impl.job_context = std::make_shared<const engine::Context>(std::move(context));
  return handler;
}

std::shared_ptr<Handler> Handler::managed_state(const shell::App& app) { return app.state().get<Handler>(); }

shell::App& Handler::app() const { return *impl_->app; }
const std::shared_ptr<engine::State>& Handler::engine() const { return impl_->engine_state; }
const Handler::Stores& Handler::stores() const { return impl_->stores; }
const ext::sql::Database& Handler::database() const { return impl_->database; }

void Handler::hold_until_started() {
  if (!impl_->startup) impl_->startup.emplace();
}

void Handler::started() {
  if (impl_->startup) impl_->startup->set(Result<void>{});
}

runtime::Task<void> Handler::wait_until_started() const {
  if (!impl_->startup) co_return;
  // A copy: the wait must not depend on the handler's frame.
  runtime::Ready startup = *impl_->startup;
  (void)co_await startup.wait();
}

runtime::Task<runtime::AsyncMutex::Guard> Handler::lock_operations() { return impl_->operations.lock(); }
runtime::Task<runtime::AsyncMutex::Guard> Handler::lock_file_settings() { return impl_->file_settings.lock(); }

// ---------------------------------------------------------------- file records

Result<FileMap> Handler::snapshot_files() const {
  return impl_->files.with(kFilesLock, [](const FileMap& files) { return files; });
}

Result<std::optional<MediaFile>> Handler::get_file(std::string_view id) const {
  return impl_->files.with(kFilesLock, [&](const FileMap& files) -> std::optional<MediaFile> {
    auto it = files.find(std::string(id));
    if (it == files.end()) return std::nullopt;
    return it->second;
  });
}

Result<std::optional<MediaFile>> Handler::find_file_by_path(std::string_view input_path) const {
  return impl_->files.with(kFilesLock, [&](const FileMap& files) -> std::optional<MediaFile> {
    for (const auto& [id, file] : files)
      if (file.input_path == input_path) return file;
    return std::nullopt;
  });
}

Result<output_file::HeldNames> Handler::held_output_names(std::string_view input_path) const {
  const FileMap files = TRY(snapshot_files());
  const auto jobs = TRY(engine()->jobs.get_raw());
  output_file::HeldNames held;
  for (const auto& [id, file] : files) {
    if (file.input_path == input_path) continue;
    held.paths.push_back(file.input_path);
    if (const std::optional<std::vector<std::string>> predicted = TRY(engine()->predicted_outputs.get(id)))
      held.paths.insert(held.paths.end(), predicted->begin(), predicted->end());
    const auto job = jobs.find(id);
    if (job == jobs.end()) continue;
    if (const auto* completed = std::get_if<engine::Job::Completed>(&job->second.state)) {
      if (completed->shared_values && completed->shared_values->output_files)
        for (const auto& output : *completed->shared_values->output_files) held.paths.push_back(output.path);
    } else if (!std::holds_alternative<engine::Job::Error>(job->second.state)) {
      held.live_inputs.push_back(file.input_path);
    }
  }
  return held;
}

Result<void> Handler::insert_file(MediaFile file) {
  return impl_->files.with(kFilesLock, [&](FileMap& files) { files.insert_or_assign(file.id, std::move(file)); });
}

Result<std::optional<MediaFile>> Handler::remove_file(std::string_view id) {
  TRY(impl_->added_files.with(kFilesLock, [&](AddedMap& files) { files.erase(std::string(id)); }));
  return impl_->files.with(kFilesLock, [&](FileMap& files) -> std::optional<MediaFile> {
    auto it = files.find(std::string(id));
    if (it == files.end()) return std::nullopt;
    MediaFile file = std::move(it->second);
    files.erase(it);
    return file;
  });
}

Result<void> Handler::set_added_file(const std::string& id, file_paths::FileId file) {
  return impl_->added_files.with(kFilesLock, [&](AddedMap& files) { files.insert_or_assign(id, file); });
}

Result<std::optional<file_paths::FileId>> Handler::added_file(std::string_view id) const {
  return impl_->added_files.with(kFilesLock, [&](const AddedMap& files) -> std::optional<file_paths::FileId> {
    const auto found = files.find(std::string(id));
    if (found == files.end()) return std::nullopt;
    return found->second;
  });
}

// ---------------------------------------------------------------- per-file settings

Result<void> Handler::set_per_file_params(const std::string& id, CurrentFileParams params) {
  return impl_->per_file_params.with(kParamsLock,
                                     [&](ParamsMap& entries) { write_half(entries, id, Half::Source, std::move(params)); });
}

Result<void> Handler::set_file_params(const std::string& id, CurrentFileParams params) {
  return impl_->per_file_params.with(kParamsLock,
                                     [&](ParamsMap& entries) { write_half(entries, id, Half::Own, std::move(params)); });
}

Result<std::optional<CurrentFileParams>> Handler::get_per_file_params(std::string_view id) const {
  return impl_->per_file_params.with(kParamsLock, [&](const ParamsMap& entries) -> std::optional<CurrentFileParams> {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::nullopt;
    return effective_params(it->second);
  });
}

Result<std::optional<CurrentFileParams>> Handler::get_per_file_params_override(std::string_view id) const {
  return impl_->per_file_params.with(kParamsLock, [&](const ParamsMap& entries) -> std::optional<CurrentFileParams> {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::nullopt;
    return output_override(it->second);
  });
}

Result<std::optional<CurrentFileParams>> Handler::get_source_params(std::string_view id) const {
  return impl_->per_file_params.with(kParamsLock, [&](const ParamsMap& entries) -> std::optional<CurrentFileParams> {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::nullopt;
    return it->second.sourceParams;
  });
}

Result<std::optional<CurrentFileParams>> Handler::get_file_params(std::string_view id) const {
  return impl_->per_file_params.with(kParamsLock, [&](const ParamsMap& entries) -> std::optional<CurrentFileParams> {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::nullopt;
    return it->second.params;
  });
}

// ---------------------------------------------------------------- presets overrides

Result<std::optional<nlohmann::json>> Handler::get_media_presets_override(std::string_view id) const {
  return impl_->presets_overrides.with("media-presets-override-get-poisoned",
                                       [&](const OverrideMap& overrides) -> std::optional<nlohmann::json> {
                                         auto it = overrides.find(std::string(id));
                                         if (it == overrides.end()) return std::nullopt;
                                         return it->second;
                                       });
}

Result<void> Handler::set_media_presets_override(const std::string& id, nlohmann::json value) {
  return impl_->presets_overrides.with("media-presets-override-set-poisoned",
                                       [&](OverrideMap& overrides) { overrides.insert_or_assign(id, std::move(value)); });
}

Result<void> Handler::remove_media_presets_override(std::string_view id) {
  return impl_->presets_overrides.with("media-presets-override-remove-poisoned",
                                       [&](OverrideMap& overrides) { overrides.erase(std::string(id)); });
}

IdSet& Handler::cancelled_ids() { return impl_->cancelled; }
IdSet& Handler::restart_suppressed_ids() { return impl_->restart_suppressed; }

// ---------------------------------------------------------------- execution sources

Result<void> Handler::set_execution_sources(const std::vector<std::string>& ids,
                                            const MediaFileExecutionSource& source) {
  return impl_->execution_sources.with(kSourcesLock, [&](SourceMap& sources) {
    for (const auto& id : ids) sources.insert_or_assign(id, source);
  });
}

Result<std::optional<MediaFileExecutionSource>> Handler::get_execution_source(std::string_view id) const {
  return impl_->execution_sources.with(kSourcesLock,
                                       [&](const SourceMap& sources) -> std::optional<MediaFileExecutionSource> {
                                         auto it = sources.find(std::string(id));
                                         if (it == sources.end()) return std::nullopt;
                                         return it->second;
                                       });
}

Result<void> Handler::remove_execution_source(std::string_view id) {
  return impl_->execution_sources.with(kSourcesLock, [&](SourceMap& sources) { sources.erase(std::string(id)); });
}

const std::shared_ptr<const engine::Context>& Handler::job_context() const { return impl_->job_context; }

void Handler::start_job(engine::JobRecord job, ext::storage::Extension extension) const {
  if (impl_->start_job) return impl_->start_job(std::move(job), std::move(extension));
  (void)impl_->app->spawn(engine::media_file::run_job_task(impl_->job_context, std::move(job), std::move(extension)));
}

popover_observer::State& Handler::popover_observer() const { return *impl_->popover; }

// ---------------------------------------------------------------- combined state

Result<MediaFilesProcessingStatus> Handler::calculate_processing_status(bool popover_only) const {
  namespace ps = processing_status;
  using engine::Job;
  using engine::state_jobs::unix_millis;

  FileMap files = TRY_CTX(snapshot_files(), "media-files-handler-calculate-processing-status-get-files");
  if (popover_only) std::erase_if(files, [](const auto& entry) { return !is_popover_source(entry.second.file_source); });
  const engine::state_jobs::JobMap jobs =
      TRY_CTX(impl_->engine_state->jobs.get_raw(), "media-files-handler-calculate-processing-status-get-jobs");
  const auto& durations = impl_->engine_state->durations;

  const std::uint64_t n = files.size();
  const float unit = 100.0f / static_cast<float>(n);
  std::uint64_t size_total = 0, size_processed = 0, size_completed = 0;
  std::uint64_t completed = 0, failed = 0, finished = 0, shared_values = 0;
  float percentage = 0.0f;
  bool active = false;
  std::optional<std::uint64_t> latest_finish;

  // A stage count of 0 counts as 1.
  auto stages = [](const engine::JobStage& stage) {
    return static_cast<float>(stage.totalStages == 0 ? 1 : stage.totalStages);
  };

  for (const auto& [id, file] : files) {
    size_total += file.input_file_size;
    if (auto finish = durations.finished_at(id); finish && *finish) {
      const std::uint64_t at = unix_millis(**finish);
      latest_finish = latest_finish ? std::max(*latest_finish, at) : at;
    }
    auto found = jobs.find(id);
    if (found == jobs.end()) {
      if (TRY(impl_->cancelled.contains(id))) {
        percentage += unit;
        ++finished;
      }
      continue;
    }
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Job::Queued> || std::is_same_v<S, Job::Pending>) {
            active = true;
          } else if constexpr (std::is_same_v<S, Job::Running>) {
            active = true;
            const float* p = std::get_if<float>(&s.progress);
            percentage +=
                unit * (static_cast<float>(s.stage.stageIndex) + (p ? *p : 0.0f) / 100.0f) / stages(s.stage);
          } else if constexpr (std::is_same_v<S, Job::Completed>) {
            size_processed += file.input_file_size;
            percentage += unit * (static_cast<float>(s.stage.stageIndex) + 1.0f) / stages(s.stage);
            if (s.stage.stageIndex == s.stage.totalStages - 1) {
              ++completed;
              ++finished;
            }
            if (s.shared_values) {
              ++shared_values;
              if (s.shared_values->output_files && !s.shared_values->output_files->empty())
                size_completed += s.shared_values->output_files->front().size;
            }
          } else {
            ++failed;
            ++finished;
            percentage += unit * (static_cast<float>(s.stage.stageIndex) + 1.0f) / stages(s.stage);
          }
        },
        found->second.state);
  }

  if (n == 0) return MediaFilesProcessingStatus{ps::Idle{0, std::nullopt}};
  const auto trigger = durations.trigger_time();
  const std::uint64_t started = trigger && *trigger ? unix_millis(**trigger) : 0;
  if (finished == n)
    return MediaFilesProcessingStatus{ps::Completed{
        .allSharedValues = shared_values == completed && latest_finish.has_value(),
        .filesCountCompleted = completed,
        .filesCountFailed = failed,
        .filesCountTotal = n,
        .filesSizeTotal = size_total,
        .filesSizeProcessed = size_processed,
        .filesSizeCompleted = size_completed,
        .timestampStart = started,
        .timestampFinish = latest_finish,
    }};
  if (active) return MediaFilesProcessingStatus{ps::Processing{percentage, completed, n, started}};
  return MediaFilesProcessingStatus{ps::Idle{n, size_total}};
}

// ---------------------------------------------------------------- events

namespace {

Result<std::string> files_text(const Handler& handler) {
  const FileMap files = TRY(handler.snapshot_files());
  const engine::state_jobs::JobMap jobs = TRY(handler.engine()->jobs.get_raw());
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [id, file] : files) {
    auto job = jobs.find(id);
    const std::optional<nlohmann::json> presets_override = TRY(handler.get_media_presets_override(id));
    const std::optional<CurrentFileParams> params = TRY(handler.get_file_params(id));
    const bool has_settings_override = (params && !is_empty(*params)) || file.has_source_settings_override ||
                                       (presets_override && has_effective_presets_override(*presets_override));
    const MediaFileDto dto = MediaFileDto::from_file_and_job(file, job == jobs.end() ? nullptr : &job->second,
                                                             presets_override ? &*presets_override : nullptr,
                                                             has_settings_override);
    entries[id] = TRY_CTX(codec::to_json_value(dto), "media-files-handler-emit-state-to-frontend-json-value");
  }
  return codec::dump(entries);
}

Result<std::string> combined_text(const Handler& handler, bool popover_only, std::string_view context) {
  const MediaFilesProcessingStatus status = TRY_CTX(handler.calculate_processing_status(popover_only), context);
  return to_sorted_json_text(status);
}

}  // namespace

void Handler::emit_state_to_frontend(bool force) const {
  const Impl& s = *impl_;
  auto emit = [&]() -> Result<void> {
    if (force) {
      TRY_CTX(s.resend(s.serialized_files, kFilesEvent), "media-files-handler-emit-separate-event-force");
      TRY_CTX(s.resend(s.serialized_combined_all, kCombinedStateAllEvent),
              "media-files-handler-emit-combined-event-force-all");
      TRY_CTX(s.resend(s.serialized_combined_popover, kCombinedStatePopoverEvent),
              "media-files-handler-emit-combined-event-force-popover");
      return {};
    }
    std::string files = TRY_CTX(files_text(*this), "media-files-handler-emit-separate-event");
    TRY_CTX(s.store_and_emit(s.serialized_files, kFilesEvent, std::move(files)),
            "media-files-handler-emit-separate-event");
    std::string all = TRY(combined_text(*this, false, "media-files-handler-combined-status-all"));
    TRY_CTX(s.store_and_emit(s.serialized_combined_all, kCombinedStateAllEvent, std::move(all)),
            "media-files-handler-emit-combined-event-all");
    std::string popover = TRY(combined_text(*this, true, "media-files-handler-combined-status-popover"));
    TRY_CTX(s.store_and_emit(s.serialized_combined_popover, kCombinedStatePopoverEvent, std::move(popover)),
            "media-files-handler-emit-combined-event-popover");
    return {};
  };
  // Nothing is reported: the next call recomputes everything anyway.
  (void)emit();
}

}  // namespace quenlo::features::mf
