#include "features/mf/handler.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "features/ext/engine/context.hpp"
#include "features/ext/engine/media_file.hpp"
#include "features/ext/engine/state.hpp"
#include "features/ext/jsbridge/kept_instances.hpp"
#include "features/ext/jsbridge/spare_engines.hpp"
#include "features/ext/sql/database.hpp"
#include "features/mf/file.hpp"
#include "features/mf/listed_ids.hpp"
#include "features/mf/output_file/provider.hpp"
#include "features/mf/popover_observer.hpp"
#include "features/mf/status.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "utils/locked.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mf {

namespace {

namespace engine = ext::engine;

// Which half of the per-file settings a writer changes.
enum class Half : std::uint8_t { Own, Source };

}  // namespace

// Everything the queue keeps about one file. An entry may exist before its
// record (settings written while the file is being added) and goes when
// nothing is left in it.
struct Handler::Entry {
  std::optional<MediaFile> record;
  std::optional<file_paths::FileId> added;
  std::optional<engine::HandedOverInput> handed_over;
  PerFileParamsEntry params;
  std::optional<nlohmann::json> presets_override;
  std::optional<MediaFileExecutionSource> execution_source;
  bool cancelled = false;
  bool restart_suppressed = false;

  bool empty() const {
    return !record && !added && !handed_over && !params.params && !params.sourceParams && !presets_override &&
           !execution_source && !cancelled && !restart_suppressed;
  }

  // An empty value clears the half.
  void write_params(Half half, CurrentFileParams value) {
    std::optional<CurrentFileParams>& slot = half == Half::Own ? params.params : params.sourceParams;
    if (is_empty(value))
      slot.reset();
    else
      slot = std::move(value);
  }

  bool& flag(Mark mark) { return mark == Mark::Cancelled ? cancelled : restart_suppressed; }
  bool flag(Mark mark) const { return mark == Mark::Cancelled ? cancelled : restart_suppressed; }
};

namespace {

// The event's payload: the state's text as one JSON string.
shell::JsonText payload_of(std::string_view text) {
  return shell::JsonText(utils::quoted(text, utils::Escapes::Json));
}

}  // namespace

namespace {

// What one file's job adds to a combined state.
struct JobPart {
  enum class Kind : std::uint8_t { None, Waiting, Running, Completed, Failed };
  Kind kind = Kind::None;
  // Stages done (with the running one's share) and the stage count, a count
  // of 0 as 1.
  float done = 0.0f, stages = 1.0f;
  bool last_stage = false;
  bool shared_values = false;
  std::uint64_t size_completed = 0;

  static JobPart of(const engine::Job* job) {
    using engine::Job;
    JobPart part;
    if (!job) return part;
    auto stages = [](const engine::JobStage& stage) {
      return static_cast<float>(stage.totalStages == 0 ? 1 : stage.totalStages);
    };
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Job::Queued> || std::is_same_v<S, Job::Pending>) {
            part.kind = Kind::Waiting;
          } else if constexpr (std::is_same_v<S, Job::Running>) {
            part.kind = Kind::Running;
            const float* p = std::get_if<float>(&s.progress);
            part.done = static_cast<float>(s.stage.stageIndex) + (p ? *p : 0.0f) / 100.0f;
            part.stages = stages(s.stage);
          } else if constexpr (std::is_same_v<S, Job::Completed>) {
            part.kind = Kind::Completed;
            part.done = static_cast<float>(s.stage.stageIndex) + 1.0f;
            part.stages = stages(s.stage);
            part.last_stage = s.stage.stageIndex == s.stage.totalStages - 1;
            if (s.shared_values) {
              part.shared_values = true;
              if (s.shared_values->output_files && !s.shared_values->output_files->empty())
                part.size_completed = s.shared_values->output_files->front().size;
            }
          } else {
            part.kind = Kind::Failed;
            part.done = static_cast<float>(s.stage.stageIndex) + 1.0f;
            part.stages = stages(s.stage);
          }
        },
        job->state);
    return part;
  }
};

// Each listed file's part of the combined states, kept between calls and
// brought up to date from the entries, jobs and finish times that changed,
// so a state of a long list costs its changes and one short walk.
struct Tallies {
  struct Part {
    std::uint64_t size = 0;
    bool cancelled = false, popover = false;
    std::optional<std::uint64_t> finish;
    JobPart job;
  };
  std::unordered_map<std::string, std::size_t> slot_of;
  std::vector<std::string> ids;
  std::vector<Part> parts;
  std::optional<std::uint64_t> jobs_mark, finish_mark;
  // Nothing kept can be trusted: everything is read again.
  bool whole = true;

  Part& slot(const std::string& id) {
    const auto [at, added] = slot_of.try_emplace(id, parts.size());
    if (added) {
      ids.push_back(id);
      parts.emplace_back();
    }
    return parts[at->second];
  }
  Part* find(const std::string& id) {
    const auto at = slot_of.find(id);
    return at == slot_of.end() ? nullptr : &parts[at->second];
  }
  // The last slot takes the freed one's place.
  void drop(const std::string& id) {
    const auto at = slot_of.find(id);
    if (at == slot_of.end()) return;
    const std::size_t freed = at->second;
    slot_of.erase(at);
    if (freed + 1 != parts.size()) {
      parts[freed] = parts.back();
      ids[freed] = std::move(ids.back());
      slot_of[ids[freed]] = freed;
    }
    parts.pop_back();
    ids.pop_back();
  }
  void clear() {
    slot_of.clear();
    ids.clear();
    parts.clear();
  }
};

}  // namespace

// ---------------------------------------------------------------- Handler

// Input paths logged for the listed ids between two adds; beyond, the next
// add reads the whole list again.
constexpr std::size_t kPathLogKept = 4096;

struct Handler::Impl {
  using EntryMap = std::unordered_map<std::string, Entry>;

  // The entries with what is derived from them, changed together.
  struct Files {
    EntryMap entries;
    // Input path to the ids of the records at it.
    std::unordered_map<std::string, std::set<std::string>> by_path;
    // Ids changed since the file list last looked; taken by it alone.
    mutable std::unordered_set<std::string> changed;
    // The same for the combined states' tallies.
    mutable std::unordered_set<std::string> tally_changed;
    // Moves on whenever a record comes, goes or changes its input path.
    std::uint64_t paths_version = 0;
    // The ids of those changes, for the held names.
    engine::state_jobs::ChangeLog input_log;
    // The input paths taken or let go since the listed ids last asked,
    // bounded: past the bound they ask for the whole list. Taking it changes
    // no entry.
    mutable std::vector<std::string> path_log;
    mutable bool path_log_lost = false;
    // Records whose file came through the popover.
    std::size_t popover_records = 0;
    // Moves on when what a scheduling pass reads of the files changes: one
    // comes or goes, or changes its input, media type or marks.
    std::uint64_t pass_version = 0;
  };

  // What every listed file holds against the others' output names, and the
  // versions and marks it was read at. Jobs ask for it several times each;
  // once a version moved, the files whose entry, job or prediction changed
  // since the marks are read again, and the others' parts are shared.
  using HeldFile = output_file::HeldFile;
  struct Held {
    std::uint64_t paths_version = 0, outcome_version = 0, predicted_version = 0;
    std::optional<std::uint64_t> inputs_mark, jobs_mark, predicted_mark;
    std::unordered_map<std::string, std::shared_ptr<const HeldFile>> files;
    std::shared_ptr<const output_file::HeldFiles> snapshot;
    // Each of those files' paths by its name and by its name without the
    // extension: a name is looked up, not compared with every path.
    std::unordered_multimap<std::string_view, std::pair<const HeldFile*, std::size_t>> names;

    template <class F>
    static void each_name(const HeldFile& file, F&& f) {
      for (std::size_t i = 0; i < file.paths.size(); ++i) {
        const std::string_view name = file_paths::name_view(file.paths[i]);
        f(name, i);
        if (const std::string_view stem = output_file::name_stem(name); stem != name) f(stem, i);
      }
    }
    // The paths whose compared text is not their spelling, and how many live
    // files each input has: looked up, not walked.
    std::vector<std::pair<const HeldFile*, std::size_t>> unplain;
    // Keyed by copies: files of one input come and go in any order.
    utils::StringMap<std::size_t> live_inputs;

    void put(const std::string& id, std::shared_ptr<const HeldFile> file) {
      take(id);
      each_name(*file, [&](std::string_view name, std::size_t i) { names.emplace(name, std::pair{file.get(), i}); });
      for (std::size_t i = 0; i < file->paths.size(); ++i)
        if (!output_file::spelled_plainly(file->paths[i])) unplain.emplace_back(file.get(), i);
      if (file->live) ++live_inputs[file->input];
      files.emplace(id, std::move(file));
    }
    void clear() {
      names.clear();
      files.clear();
      unplain.clear();
      live_inputs.clear();
    }
    void take(const std::string& id) {
      const auto it = files.find(id);
      if (it == files.end()) return;
      const HeldFile* file = it->second.get();
      std::erase_if(unplain, [&](const auto& held) { return held.first == file; });
      if (file->live) {
        const auto live = live_inputs.find(file->input);
        if (live != live_inputs.end() && --live->second == 0) live_inputs.erase(live);
      }
      each_name(*file, [&](std::string_view name, std::size_t i) {
        const auto [first, last] = names.equal_range(name);
        for (auto at = first; at != last; ++at)
          if (at->second == std::pair{file, i}) {
            names.erase(at);
            break;
          }
      });
      files.erase(it);
    }
    bool any_named(const std::string& asking, std::string_view name,
                   const output_file::HeldNames::PathMatch& match) const {
      const auto [first, last] = names.equal_range(name);
      for (auto at = first; at != last; ++at) {
        const auto& [file, i] = at->second;
        if (file->input != asking && match(file->paths[i])) return true;
      }
      return false;
    }
    bool any_unplain(const std::string& asking, const output_file::HeldNames::PathMatch& match) const {
      return std::ranges::any_of(unplain, [&](const auto& held) {
        return held.first->input != asking && match(held.first->paths[held.second]);
      });
    }
    bool live(const std::string& asking, std::string_view input) const {
      return input != asking && live_inputs.contains(input);
    }
  };
  // The held names' lookups, each under their lock.
  class HeldIndex final : public output_file::HeldNames::Index {
   public:
    explicit HeldIndex(std::shared_ptr<utils::Locked<Held>> held) : held_(std::move(held)) {}
    bool any_named(const std::string& asking, std::string_view name,
                   const output_file::HeldNames::PathMatch& match) const override {
      return held_->with([&](const Held& h) { return h.any_named(asking, name, match); });
    }
    bool any_unplain(const std::string& asking, const output_file::HeldNames::PathMatch& match) const override {
      return held_->with([&](const Held& h) { return h.any_unplain(asking, match); });
    }
    bool live(const std::string& asking, std::string_view input) const override {
      return held_->with([&](const Held& h) { return h.live(asking, input); });
    }

   private:
    std::shared_ptr<utils::Locked<Held>> held_;
  };
  // Each file's part, read from the tables one lock at a time.
  std::vector<HeldFile> read_held_files(std::vector<std::pair<std::string, std::string>> inputs) const;

  // One file's part of the list event, with what it was made from.
  struct Piece {
    MediaFile file;
    std::optional<nlohmann::json> presets_override;
    bool has_settings_override = false;
    std::string text;
    // `"id":text` as it stands inside the event's payload string, escaped
    // once here rather than the whole list at every event.
    std::string payload;
  };
  // Neighbouring files' pieces, joined: a change joins its block again and
  // the list shares the others with the last one.
  struct Block {
    std::size_t count = 0;
    // None: to be joined again.
    std::shared_ptr<const std::string> text;
  };
  // The list event's last payload and the pieces it was assembled from.
  struct FilesEvent {
    shell::JsonText payload{std::string("\"{}\"")};
    std::map<std::string, Piece> pieces;
    // Each block by the first id it may hold; the first by "".
    std::map<std::string, Block> blocks{{std::string(), Block{}}};

    std::map<std::string, Block>::iterator block_of(const std::string& id) {
      return std::prev(blocks.upper_bound(id));
    }
    void piece_added(const std::string& id);
    void piece_removed(const std::string& id);
    void piece_changed(const std::string& id) { block_of(id)->second.text.reset(); }
    shell::JsonText assemble();
    // Where the jobs' changes were last read up to.
    std::optional<std::uint64_t> jobs_mark;
    // After a failure every file is taken again.
    bool retake_all = true;
  };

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
  utils::Versioned<Files> entries;
  StartJob start_job;
  utils::Locked<ThumbnailRequester> thumbnail_requester;
  std::shared_ptr<const engine::Context> job_context;
  std::shared_ptr<ext::jsbridge::SpareEngines> spare_engines;
  mutable ext::jsbridge::KeptInstances kept_instances;
  // Taken before any table's lock, never inside one. Shared with the held
  // names handed out, which look names up in it.
  std::shared_ptr<utils::Locked<Held>> held = std::make_shared<utils::Locked<Held>>();
  std::shared_ptr<const HeldIndex> held_index = std::make_shared<const HeldIndex>(held);
  std::shared_ptr<const output_file::HeldFiles> held_snapshot() const;
  utils::Locked<InputStamps> input_stamps;
  // The last pass list, with the pass version it was read at.
  struct PassList {
    std::optional<std::uint64_t> version;
    std::shared_ptr<const std::vector<PassEntry>> entries;
  };
  mutable utils::Locked<PassList> pass_list;
  // Without one (no inotify), every pass checks every waiting input.
  std::unique_ptr<platform::DirectoryWatch> input_watch;
  std::shared_ptr<ListedIds> listed_ids;
  // Each listed file's id and input path.
  std::vector<std::pair<std::string, std::string>> input_paths() const;
  std::unique_ptr<popover_observer::State> popover{
      std::make_unique<popover_observer::State>(kPopoverNotificationCapacity)};

  // The last text sent of each event; changed by emitting alone.
  mutable utils::Locked<FilesEvent> serialized_files;
  mutable utils::Locked<std::string> serialized_combined_all{"{}"};
  mutable utils::Locked<std::string> serialized_combined_popover{"{}"};
  mutable utils::Locked<Tallies> tallies;
  // Brings the tallies up to date; under their lock, each table's lock is
  // taken on its own.
  void refresh_tallies(Tallies& t) const;

  // Compares, stores and emits under the cache's lock, so two callers cannot
  // deliver their texts in the other order than they stored them. Emitting
  // only queues the event: windows and native listeners take it on their own
  // threads, never under this lock.
  void store_and_emit(utils::Locked<std::string>& cache, std::string_view event, std::string text) const {
    cache.with([&](std::string& cached) {
      if (cached == text) return;
      cached = std::move(text);
      app->emit_state(event, payload_of(cached));
    });
  }

  void resend(const utils::Locked<std::string>& cache, std::string_view event) const {
    cache.with([&](const std::string& cached) { app->emit_state(event, payload_of(cached)); });
  }

  // Brings the file list's pieces up to date and emits the list when one of
  // them changed, all under the list's lock.
  Result<void> refresh_files(FilesEvent& event) const;

  // The combined state of all files and of the popover's.
  std::pair<MediaFilesProcessingStatus, MediaFilesProcessingStatus> combined_statuses() const;
  static std::string escaped_member(std::string_view id, std::string_view text);

  // g(entry) for the id's entry, or `otherwise` without one.
  template <class R, class G>
  R read(std::string_view id, R otherwise, G&& g) const {
    return entries.with([&](const Files& files) -> R {
      const auto it = files.entries.find(std::string(id));
      return it == files.entries.end() ? std::move(otherwise) : R(g(it->second));
    });
  }

  // The one way an entry changes: g(entry) for the id's entry, made when
  // missing and dropped when left empty; the path index follows the record
  // and the file list learns of the change.
  template <class G>
  static auto change_in(Files& files, const std::string& id, G&& g) -> std::invoke_result_t<G&, Entry&> {
    auto it = files.entries.try_emplace(id).first;
    std::optional<std::string> before;
    if (it->second.record) before = it->second.record->input_path;
    const bool was_popover = popover_record(it->second);
    const PassFields pass_before = PassFields::of(it->second);
    struct After {
      Files& files;
      const std::string& id;
      std::optional<std::string>& before;
      bool was_popover;
      PassFields pass_before;
      EntryMap::iterator it;
      ~After() {
        files.popover_records += popover_record(it->second);
        files.popover_records -= was_popover;
        const std::optional<std::string> now =
            it->second.record ? std::optional<std::string>(it->second.record->input_path) : std::nullopt;
        if (now != before || PassFields::of(it->second) != pass_before) ++files.pass_version;
        if (now != before) {
          if (before) unindex(files, *before, id);
          if (now) files.by_path[*now].insert(id);
          ++files.paths_version;
          files.input_log.logged(id);
          log_path(files, before);
          log_path(files, now);
        }
        files.changed.insert(id);
        files.tally_changed.insert(id);
        if (it->second.empty()) files.entries.erase(it);
      }
    } after{files, id, before, was_popover, pass_before, it};
    return g(it->second);
  }
  // What a pass reads of an entry besides its input path.
  struct PassFields {
    bool listed = false, cancelled = false, restart_suppressed = false;
    MediaType media_type{};
    static PassFields of(const Entry& entry) {
      return {entry.record.has_value(), entry.cancelled, entry.restart_suppressed,
              entry.record ? entry.record->media_type : MediaType{}};
    }
    bool operator==(const PassFields&) const = default;
  };
  static bool popover_record(const Entry& entry) {
    return entry.record && is_popover_source(entry.record->file_source);
  }
  static void log_path(Files& files, const std::optional<std::string>& path) {
    if (!path || files.path_log_lost) return;
    if (files.path_log.size() >= kPathLogKept) {
      std::vector<std::string>().swap(files.path_log);
      files.path_log_lost = true;
      return;
    }
    files.path_log.push_back(*path);
  }
  static void unindex(Files& files, const std::string& path, const std::string& id) {
    const auto at = files.by_path.find(path);
    if (at == files.by_path.end()) return;
    at->second.erase(id);
    if (at->second.empty()) files.by_path.erase(at);
  }
  template <class G>
  auto write(const std::string& id, G&& g) -> std::invoke_result_t<G&, Entry&> {
    return entries.change([&](Files& files) { return change_in(files, id, g); });
  }
};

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
  impl.spare_engines = std::make_shared<ext::jsbridge::SpareEngines>(app);
  if (auto watch = platform::DirectoryWatch::create())
    impl.input_watch = std::move(*watch);
  else
    app.report_error("media-files-input-watch", watch.error());
  // Without a watch of its own, every listed name is looked up at each add.
  auto listed_watch = platform::DirectoryWatch::create();
  impl.listed_ids = std::make_shared<ListedIds>(listed_watch ? std::move(*listed_watch) : nullptr);
  engine::Context context{.app = &app,
                          .state = impl.engine_state,
                          .user_settings = impl.stores.user_settings,
                          .media_presets = impl.stores.media_presets,
                          .manifest = impl.stores.manifest,
                          .dependencies = impl.stores.dependencies,
                          .output_names = provider,
                          .held_paths = [weak](const std::string& input) -> Result<output_file::HeldNames> {
                            const std::shared_ptr<const Handler> self = weak.lock();
                            if (!self) return output_file::HeldNames{};
                            return self->held_output_names(input);
                          },
                          .spares = impl.spare_engines};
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
  MUST(co_await startup.wait());  // set with a success only
}

runtime::Task<runtime::AsyncMutex::Guard> Handler::lock_operations() { return impl_->operations.lock(); }
runtime::Task<runtime::AsyncMutex::Guard> Handler::lock_file_settings() { return impl_->file_settings.lock(); }

// ---------------------------------------------------------------- the files

using FileMap = std::unordered_map<std::string, MediaFile>;

std::uint64_t Handler::files_version() const { return impl_->entries.version(); }

FileMap Handler::snapshot_files() const {
  return impl_->entries.with([](const Impl::Files& all) {
    FileMap files;
    for (const auto& [id, entry] : all.entries)
      if (entry.record) files.emplace(id, *entry.record);
    return files;
  });
}

std::vector<std::pair<std::string, std::string>> Handler::input_paths() const { return impl_->input_paths(); }

std::shared_ptr<const std::vector<Handler::PassEntry>> Handler::pass_entries() const {
  return impl_->pass_list.with([&](Impl::PassList& kept) {
    // Read again only when a file came, went or changed what a pass reads.
    const std::uint64_t version = impl_->entries.with([](const Impl::Files& all) { return all.pass_version; });
    if (kept.version == version && kept.entries) return kept.entries;
    kept.entries = std::make_shared<const std::vector<PassEntry>>(read_pass_entries());
    kept.version = version;
    return kept.entries;
  });
}

std::vector<Handler::PassEntry> Handler::read_pass_entries() const {
  std::vector<PassEntry> out = impl_->entries.with([](const Impl::Files& all) {
    std::vector<PassEntry> listed;
    listed.reserve(all.entries.size());
    for (const auto& [id, entry] : all.entries)
      if (entry.record)
        listed.push_back(PassEntry{.id = id,
                                   .input_path = entry.record->input_path,
                                   .media_type = entry.record->media_type,
                                   .cancelled = entry.cancelled,
                                   .restart_suppressed = entry.restart_suppressed});
    return listed;
  });
  std::ranges::sort(out, {}, &PassEntry::id);
  return out;
}

std::shared_ptr<ListedIds> Handler::listed_ids() const { return impl_->listed_ids; }

ListedIds::ListChanges Handler::listed_path_changes(bool whole) const {
  return impl_->entries.with([&](const Impl::Files& files) {
    ListedIds::ListChanges out;
    out.whole = whole || files.path_log_lost;
    if (out.whole) {
      out.paths.reserve(files.by_path.size());
      for (const auto& [path, ids] : files.by_path) out.paths.emplace_back(path, true);
    } else {
      std::unordered_set<std::string_view> seen;
      for (const std::string& path : files.path_log)
        if (seen.insert(path).second) out.paths.emplace_back(path, files.by_path.contains(path));
    }
    std::vector<std::string>().swap(files.path_log);
    files.path_log_lost = false;
    return out;
  });
}

std::vector<std::pair<std::string, std::string>> Handler::Impl::input_paths() const {
  return entries.with([](const Files& all) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(all.entries.size());
    for (const auto& [id, entry] : all.entries)
      if (entry.record) out.emplace_back(id, entry.record->input_path);
    return out;
  });
}

std::optional<MediaFile> Handler::get_file(std::string_view id) const {
  return impl_->read(id, std::optional<MediaFile>{}, [](const Entry& entry) { return entry.record; });
}

bool Handler::has_popover_files() const {
  return impl_->entries.with([](const Impl::Files& all) { return all.popover_records > 0; });
}

std::optional<MediaFile> Handler::find_file_by_path(std::string_view input_path) const {
  return impl_->entries.with([&](const Impl::Files& all) -> std::optional<MediaFile> {
    const auto ids = all.by_path.find(std::string(input_path));
    if (ids == all.by_path.end()) return std::nullopt;
    return all.entries.at(*ids->second.begin()).record;
  });
}

std::vector<output_file::HeldFile> Handler::Impl::read_held_files(
    std::vector<std::pair<std::string, std::string>> inputs) const {
  std::vector<HeldFile> files(inputs.size());
  engine_state->predicted_outputs.read([&](const auto& predicted) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      HeldFile& file = files[i];
      file.paths.push_back(inputs[i].second);
      const auto found = predicted.find(inputs[i].first);
      if (found != predicted.end()) file.paths.insert(file.paths.end(), found->second.begin(), found->second.end());
      file.placed = file.paths.size();
    }
  });
  engine_state->jobs.read([&](const auto& jobs) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      HeldFile& file = files[i];
      const auto job = jobs.find(inputs[i].first);
      if (job == jobs.end()) continue;
      if (const auto* completed = std::get_if<engine::Job::Completed>(&job->second.state)) {
        if (completed->shared_values && completed->shared_values->output_files)
          for (const auto& output : *completed->shared_values->output_files) file.paths.push_back(output.path);
      } else if (!std::holds_alternative<engine::Job::Error>(job->second.state)) {
        file.live = true;
      }
    }
  });
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    files[i].id = std::move(inputs[i].first);
    files[i].input = std::move(inputs[i].second);
  }
  return files;
}

std::shared_ptr<const output_file::HeldFiles> Handler::Impl::held_snapshot() const {
  return held->with([&](Held& h) {
    // The versions first: a change made while the files are read moves one
    // of them past what is kept, and the next ask reads again.
    const std::uint64_t paths_version = entries.with([](const Files& all) { return all.paths_version; });
    const std::uint64_t outcome_version = engine_state->jobs.outcome_version();
    const std::uint64_t predicted_version = engine_state->predicted_outputs.version();
    if (h.snapshot && h.paths_version == paths_version && h.outcome_version == outcome_version &&
        h.predicted_version == predicted_version)
      return h.snapshot;
    h.paths_version = paths_version;
    h.outcome_version = outcome_version;
    h.predicted_version = predicted_version;

    // Then the marks, then the files: what is read is never older than them.
    const auto inputs = entries.with([&](const Files& all) { return all.input_log.since(h.inputs_mark); });
    std::unordered_set<std::string> changed(inputs.ids.begin(), inputs.ids.end());
    bool whole = !h.snapshot || inputs.whole;
    const auto jobs = engine_state->jobs.visit_changes_since(
        h.jobs_mark, [&](const std::string& id, const engine::Job*) { changed.insert(id); });
    const auto predicted = engine_state->predicted_outputs.changes_since(h.predicted_mark);
    h.inputs_mark = inputs.mark;
    h.jobs_mark = jobs.mark;
    h.predicted_mark = predicted.mark;
    whole = whole || jobs.whole || predicted.whole;
    changed.insert(predicted.ids.begin(), predicted.ids.end());

    std::vector<std::pair<std::string, std::string>> reread;
    if (whole) {
      h.clear();
      reread = input_paths();
    } else {
      entries.with([&](const Files& all) {
        for (const std::string& id : changed) {
          const auto it = all.entries.find(id);
          if (it == all.entries.end() || !it->second.record)
            h.take(id);
          else
            reread.emplace_back(id, it->second.record->input_path);
        }
      });
    }
    for (HeldFile& file : read_held_files(std::move(reread))) {
      const std::string id = file.id;
      h.put(id, std::make_shared<const HeldFile>(std::move(file)));
    }

    auto snapshot = std::make_shared<output_file::HeldFiles>();
    snapshot->reserve(h.files.size());
    for (const auto& [id, file] : h.files) snapshot->push_back(file);
    h.snapshot = std::move(snapshot);
    return h.snapshot;
  });
}

std::shared_ptr<const output_file::HeldFiles> Handler::held_files() const { return impl_->held_snapshot(); }

output_file::HeldNames Handler::held_output_names(std::string_view input_path) const {
  // Shared with the other asks until something changes: nothing is copied.
  return output_file::HeldNames(impl_->held_snapshot(), std::string(input_path), impl_->held_index);
}

void Handler::insert_file(MediaFile file) {
  const std::string id = file.id;
  impl_->write(id, [&](Entry& entry) { entry.record = std::move(file); });
}

std::optional<MediaFile> Handler::remove_file(std::string_view id) {
  return impl_->write(std::string(id), [](Entry& entry) { return std::exchange(entry, Entry{}).record; });
}

void Handler::set_thumbnail_requester(ThumbnailRequester requester) {
  impl_->thumbnail_requester.with([&](ThumbnailRequester& held) { held = std::move(requester); });
}

void Handler::request_thumbnail(std::string_view id) const {
  const ThumbnailRequester requester = impl_->thumbnail_requester.with([](const ThumbnailRequester& held) { return held; });
  if (!requester) return;
  if (const std::optional<MediaFile> file = get_file(id)) requester(*file);
}

bool Handler::set_thumbnail_path(std::string_view id, std::string path) {
  return impl_->write(std::string(id), [&](Entry& entry) {
    if (!entry.record) return false;
    entry.record->thumbnail_path = std::move(path);
    return true;
  });
}

void Handler::set_added_file(const std::string& id, file_paths::FileId file) {
  impl_->write(id, [&](Entry& entry) { entry.added = file; });
}

std::optional<file_paths::FileId> Handler::added_file(std::string_view id) const {
  return impl_->read(id, std::optional<file_paths::FileId>{}, [](const Entry& entry) { return entry.added; });
}

void Handler::set_handed_over(const std::string& id, engine::HandedOverInput input) {
  impl_->write(id, [&](Entry& entry) { entry.handed_over = std::move(input); });
}

std::optional<engine::HandedOverInput> Handler::handed_over(std::string_view id) const {
  return impl_->read(id, std::optional<engine::HandedOverInput>{},
                     [](const Entry& entry) { return entry.handed_over; });
}

Handler::InputStamps Handler::take_input_stamps() {
  return impl_->input_stamps.with([](InputStamps& stamps) { return std::exchange(stamps, {}); });
}

void Handler::keep_input_stamps(InputStamps stamps) {
  impl_->input_stamps.with([&](InputStamps& kept) { kept = std::move(stamps); });
}

platform::DirectoryWatch::Changes Handler::take_input_changes() {
  if (!impl_->input_watch) return platform::DirectoryWatch::Changes{.all = true, .paths = {}, .directories = {}};
  return impl_->input_watch->take();
}

void Handler::watch_input_directories(const utils::StringSet& directories) {
  if (!impl_->input_watch) return;
  for (const std::string& directory : directories) impl_->input_watch->watch(directory);
  impl_->input_watch->keep_only(directories);
}

// ---------------------------------------------------------------- per-file settings

void Handler::set_per_file_params(const std::string& id, CurrentFileParams params) {
  impl_->write(id, [&](Entry& entry) { entry.write_params(Half::Source, std::move(params)); });
}

void Handler::set_file_params(const std::string& id, CurrentFileParams params) {
  impl_->write(id, [&](Entry& entry) { entry.write_params(Half::Own, std::move(params)); });
}

namespace {
bool has_params(const PerFileParamsEntry& params) { return params.params || params.sourceParams; }
}  // namespace

std::optional<CurrentFileParams> Handler::get_per_file_params(std::string_view id) const {
  return impl_->read(id, std::optional<CurrentFileParams>{}, [](const Entry& entry) -> std::optional<CurrentFileParams> {
    if (!has_params(entry.params)) return std::nullopt;
    return effective_params(entry.params);
  });
}

std::optional<CurrentFileParams> Handler::get_per_file_params_override(std::string_view id) const {
  return impl_->read(id, std::optional<CurrentFileParams>{}, [](const Entry& entry) -> std::optional<CurrentFileParams> {
    if (!has_params(entry.params)) return std::nullopt;
    return output_override(entry.params);
  });
}

std::optional<CurrentFileParams> Handler::get_source_params(std::string_view id) const {
  return impl_->read(id, std::optional<CurrentFileParams>{}, [](const Entry& entry) { return entry.params.sourceParams; });
}

std::optional<CurrentFileParams> Handler::get_file_params(std::string_view id) const {
  return impl_->read(id, std::optional<CurrentFileParams>{}, [](const Entry& entry) { return entry.params.params; });
}

// ---------------------------------------------------------------- presets overrides

std::optional<nlohmann::json> Handler::get_media_presets_override(std::string_view id) const {
  return impl_->read(id, std::optional<nlohmann::json>{}, [](const Entry& entry) { return entry.presets_override; });
}

void Handler::set_media_presets_override(const std::string& id, nlohmann::json value) {
  impl_->write(id, [&](Entry& entry) { entry.presets_override = std::move(value); });
}

void Handler::remove_media_presets_override(std::string_view id) {
  impl_->write(std::string(id), [](Entry& entry) { entry.presets_override.reset(); });
}

// ---------------------------------------------------------------- marks

void Handler::mark(const std::string& id, Mark mark) {
  impl_->write(id, [&](Entry& entry) { entry.flag(mark) = true; });
}

void Handler::unmark(std::string_view id, Mark mark) {
  impl_->write(std::string(id), [&](Entry& entry) { entry.flag(mark) = false; });
}

void Handler::unmark_all(Mark mark) {
  impl_->entries.change([&](Impl::Files& all) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : all.entries)
      if (entry.flag(mark)) ids.push_back(id);
    for (const std::string& id : ids) Impl::change_in(all, id, [&](Entry& entry) { entry.flag(mark) = false; });
  });
}

bool Handler::marked(std::string_view id, Mark mark) const {
  return impl_->read(id, false, [&](const Entry& entry) { return entry.flag(mark); });
}

// ---------------------------------------------------------------- execution sources

void Handler::set_execution_sources(const std::vector<std::string>& ids, const MediaFileExecutionSource& source) {
  impl_->entries.change([&](Impl::Files& all) {
    for (const auto& id : ids) Impl::change_in(all, id, [&](Entry& entry) { entry.execution_source = source; });
  });
}

std::optional<MediaFileExecutionSource> Handler::get_execution_source(std::string_view id) const {
  return impl_->read(id, std::optional<MediaFileExecutionSource>{},
                     [](const Entry& entry) { return entry.execution_source; });
}

const std::shared_ptr<const engine::Context>& Handler::job_context() const { return impl_->job_context; }
const std::shared_ptr<ext::jsbridge::SpareEngines>& Handler::spare_engines() const { return impl_->spare_engines; }
ext::jsbridge::KeptInstances& Handler::kept_instances() const { return impl_->kept_instances; }

void Handler::start_job(engine::JobRecord job, ext::storage::Extension extension) const {
  job.handed_over = handed_over(job.id);
  if (impl_->start_job) return impl_->start_job(std::move(job), std::move(extension));
  (void)impl_->app->spawn(engine::media_file::run_job_task(impl_->job_context, std::move(job), std::move(extension)));
}

popover_observer::State& Handler::popover_observer() const { return *impl_->popover; }

// ---------------------------------------------------------------- combined state

namespace {

// The figures of one combined state, added up file by file.
struct Tally {
  std::uint64_t n = 0;
  float unit = 0.0f;
  std::uint64_t size_total = 0, size_processed = 0, size_completed = 0;
  std::uint64_t completed = 0, failed = 0, finished = 0, shared_values = 0;
  float percentage = 0.0f;
  bool active = false;
  std::optional<std::uint64_t> latest_finish;

  explicit Tally(std::uint64_t files) : n(files), unit(100.0f / static_cast<float>(files)) {}

  void count(std::uint64_t size, bool cancelled, std::optional<std::uint64_t> finish, const JobPart& job) {
    using Kind = JobPart::Kind;
    size_total += size;
    if (finish) latest_finish = latest_finish ? std::max(*latest_finish, *finish) : *finish;
    switch (job.kind) {
      case Kind::None:
        if (cancelled) {
          percentage += unit;
          ++finished;
        }
        return;
      case Kind::Waiting:
        active = true;
        return;
      case Kind::Running:
        active = true;
        break;
      case Kind::Completed:
        size_processed += size;
        if (job.last_stage) {
          ++completed;
          ++finished;
        }
        if (job.shared_values) {
          ++shared_values;
          size_completed += job.size_completed;
        }
        break;
      case Kind::Failed:
        ++failed;
        ++finished;
        break;
    }
    percentage += unit * job.done / job.stages;
  }

  MediaFilesProcessingStatus status(std::optional<engine::state_jobs::Clock::time_point> trigger) const {
    namespace ps = processing_status;
    if (n == 0) return MediaFilesProcessingStatus{ps::Idle{0, std::nullopt}};
    const std::uint64_t started = trigger ? engine::state_jobs::unix_millis(*trigger) : 0;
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
};

}  // namespace

MediaFilesProcessingStatus Handler::calculate_processing_status(bool popover_only) const {
  auto both = impl_->combined_statuses();
  return popover_only ? std::move(both.second) : std::move(both.first);
}

void Handler::Impl::refresh_tallies(Tallies& t) const {
  // The entries first, then the jobs and their finish times: what the
  // entries' read leads to reading is never older than they are.
  std::unordered_set<std::string> reread;
  entries.with([&](const Files& files) {
    auto take = [&](const std::string& id, const Entry& entry) {
      Tallies::Part& part = t.slot(id);
      part.size = entry.record->input_file_size;
      part.cancelled = entry.cancelled;
      part.popover = is_popover_source(entry.record->file_source);
      reread.insert(id);
    };
    if (t.whole) {
      t.clear();
      for (const auto& [id, entry] : files.entries)
        if (entry.record) take(id, entry);
    } else {
      for (const std::string& id : files.tally_changed) {
        const auto it = files.entries.find(id);
        if (it == files.entries.end() || !it->second.record)
          t.drop(id);
        else
          take(id, it->second);
      }
    }
    files.tally_changed.clear();
  });

  const auto jobs = engine_state->jobs.visit_changes_since(
      t.whole ? std::nullopt : t.jobs_mark, [&](const std::string& id, const engine::Job* job) {
        if (Tallies::Part* part = t.find(id); part && !reread.contains(id)) part->job = JobPart::of(job);
      });
  if (jobs.whole && !t.whole) {
    // Files the whole table no longer holds have no job.
    for (const std::string& id : t.ids) reread.insert(id);
  }
  engine_state->jobs.read([&](const engine::state_jobs::JobMap& table) {
    for (const std::string& id : reread) {
      const auto found = table.find(id);
      t.find(id)->job = JobPart::of(found == table.end() ? nullptr : &found->second);
    }
  });
  t.jobs_mark = jobs.mark;

  auto finishes = engine_state->durations.finish_changes_since(t.whole ? std::nullopt : t.finish_mark);
  engine_state->durations.read_finished([&](const auto& finished_at) {
    auto read = [&](const std::string& id, Tallies::Part& part) {
      part.finish.reset();
      if (const auto finish = finished_at(id)) part.finish = engine::state_jobs::unix_millis(*finish);
    };
    if (finishes.whole) {
      for (std::size_t i = 0; i < t.ids.size(); ++i) read(t.ids[i], t.parts[i]);
      return;
    }
    for (const std::string& id : reread) read(id, *t.find(id));
    for (const std::string& id : finishes.ids)
      if (Tallies::Part* part = t.find(id)) read(id, *part);
  });
  t.finish_mark = finishes.mark;
  t.whole = false;
}

std::pair<MediaFilesProcessingStatus, MediaFilesProcessingStatus> Handler::Impl::combined_statuses() const {
  return tallies.with([&](Tallies& t) {
    refresh_tallies(t);
    std::uint64_t popover_files = 0;
    for (const Tallies::Part& part : t.parts) popover_files += part.popover;
    Tally all(t.parts.size()), popover(popover_files);
    for (const Tallies::Part& part : t.parts) {
      all.count(part.size, part.cancelled, part.finish, part.job);
      if (part.popover) popover.count(part.size, part.cancelled, part.finish, part.job);
    }
    const auto trigger = engine_state->durations.trigger_time();
    return std::pair{all.status(trigger), popover.status(trigger)};
  });
}

// ---------------------------------------------------------------- events

namespace {
// Pieces in a block before it is split in two: about 70 KB of a list.
constexpr std::size_t kBlockMost = 128;
}  // namespace

void Handler::Impl::FilesEvent::piece_added(const std::string& id) {
  const auto block = block_of(id);
  block->second.text.reset();
  if (++block->second.count <= kBlockMost) return;
  auto middle = pieces.lower_bound(block->first);
  const std::size_t kept = block->second.count / 2;
  std::advance(middle, kept);
  blocks.emplace_hint(std::next(block), middle->first, Block{block->second.count - kept, nullptr});
  block->second.count = kept;
}

void Handler::Impl::FilesEvent::piece_removed(const std::string& id) {
  const auto block = block_of(id);
  block->second.text.reset();
  if (--block->second.count == 0 && !block->first.empty()) blocks.erase(block);
}

// The list's text, each file's text under its id, ids in byte order, as the
// JSON string that is the event's payload. Escaping goes character by
// character, so the escaped pieces join into the escaped whole.
shell::JsonText Handler::Impl::FilesEvent::assemble() {
  static const auto head = std::make_shared<const std::string>("\"{");
  static const auto comma = std::make_shared<const std::string>(",");
  static const auto tail = std::make_shared<const std::string>("}\"");
  std::vector<std::shared_ptr<const std::string>> parts{head};
  for (auto& [first, block] : blocks) {
    if (block.count == 0) continue;
    if (!block.text) {
      std::string text;
      auto it = pieces.lower_bound(first);
      for (std::size_t i = 0; i < block.count; ++i, ++it) {
        if (i > 0) text += ',';
        text += it->second.payload;
      }
      block.text = std::make_shared<const std::string>(std::move(text));
    }
    if (parts.size() > 1) parts.push_back(comma);
    parts.push_back(block.text);
  }
  parts.push_back(tail);
  return shell::JsonText::of_parts(std::move(parts));
}

std::string Handler::Impl::escaped_member(std::string_view id, std::string_view text) {
  std::string member;
  utils::append_quoted(member, id, utils::Escapes::Json);
  member += ':';
  member += text;
  std::string escaped = utils::quoted(member, utils::Escapes::Json);
  return escaped.substr(1, escaped.size() - 2);
}

Result<void> Handler::Impl::refresh_files(FilesEvent& event) const {
  // The entries first, then the jobs: a job is never newer than its file.
  std::map<std::string, std::optional<Piece>> taken;
  entries.with([&](const Files& files) {
    if (event.retake_all) {
      for (const auto& [id, piece] : event.pieces) taken.try_emplace(id);
      for (const auto& [id, entry] : files.entries) taken.try_emplace(id);
      event.retake_all = false;
    } else {
      for (const std::string& id : files.changed) taken.try_emplace(id);
    }
    files.changed.clear();
    for (auto& [id, piece] : taken) {
      const auto it = files.entries.find(id);
      if (it == files.entries.end() || !it->second.record) continue;
      const Entry& entry = it->second;
      const std::optional<CurrentFileParams>& params = entry.params.params;
      const bool has_settings_override =
          (params && !is_empty(*params)) || entry.record->has_source_settings_override ||
          (entry.presets_override && has_effective_presets_override(*entry.presets_override));
      piece = Piece{*entry.record, entry.presets_override, has_settings_override, {}, {}};
    }
  });

  // Read up to a mark, so a job stored later is seen by the next call.
  engine::state_jobs::JobChanges moved = engine_state->jobs.changes_since(event.jobs_mark);
  std::unordered_map<std::string, std::optional<engine::Job>> moved_jobs;
  moved_jobs.reserve(moved.jobs.size());
  for (auto& [id, job] : moved.jobs) moved_jobs.emplace(std::move(id), std::move(job));
  auto job_of = [&](const std::string& id) -> std::optional<engine::Job> {
    const auto it = moved_jobs.find(id);
    if (it != moved_jobs.end()) return it->second;
    if (moved.whole) return std::nullopt;
    return engine_state->jobs.get(id);
  };

  // Files whose entry stayed and whose job moved are taken again too.
  auto retake = [&](const std::string& id) {
    if (taken.contains(id)) return;
    const auto piece = event.pieces.find(id);
    if (piece != event.pieces.end()) taken.emplace(id, piece->second);
  };
  if (moved.whole) {
    for (const auto& [id, piece] : event.pieces) retake(id);
  } else {
    for (const auto& [id, job] : moved_jobs) retake(id);
  }

  bool changed = false;
  // A failure leaves the pieces to be made again from every entry.
  event.retake_all = true;
  for (auto& [id, next] : taken) {
    const auto old = event.pieces.find(id);
    if (!next) {
      if (old != event.pieces.end()) {
        event.pieces.erase(old);
        event.piece_removed(id);
        changed = true;
      }
      continue;
    }
    const std::optional<engine::Job> job = job_of(id);
    const MediaFileDto dto = MediaFileDto::from_file_and_job(
        next->file, job ? &*job : nullptr,
        next->presets_override ? &*next->presets_override : nullptr, next->has_settings_override);
    next->text = codec::dump(
        TRY_CTX(codec::to_json_value(dto), "media-files-handler-emit-state-to-frontend-json-value"));
    next->payload = escaped_member(id, next->text);
    if (old == event.pieces.end()) {
      event.pieces.emplace(id, std::move(*next));
      event.piece_added(id);
      changed = true;
    } else {
      if (old->second.text != next->text) {
        event.piece_changed(id);
        changed = true;
      }
      old->second = std::move(*next);
    }
  }
  event.retake_all = false;
  event.jobs_mark = moved.mark;
  if (!changed) return {};
  event.payload = event.assemble();
  app->emit_state(kFilesEvent, event.payload);
  return {};
}

void Handler::emit_state_to_frontend(bool force) const {
  const Impl& s = *impl_;
  if (force) {
    s.serialized_files.with(
        [&](const Impl::FilesEvent& files) { s.app->emit_state(kFilesEvent, files.payload); });
    s.resend(s.serialized_combined_all, kCombinedStateAllEvent);
    s.resend(s.serialized_combined_popover, kCombinedStatePopoverEvent);
    return;
  }
  auto emit = [&]() -> Result<void> {
    TRY(s.serialized_files.with([&](Impl::FilesEvent& files) { return s.refresh_files(files); }));
    const auto [all, popover] = s.combined_statuses();
    s.store_and_emit(s.serialized_combined_all, kCombinedStateAllEvent, TRY(to_sorted_json_text(all)));
    s.store_and_emit(s.serialized_combined_popover, kCombinedStatePopoverEvent, TRY(to_sorted_json_text(popover)));
    return {};
  };
  // A list that cannot be written is not sent.
  ignore_error(emit(), "the next call recomputes everything");
}

}  // namespace quenlo::features::mf
