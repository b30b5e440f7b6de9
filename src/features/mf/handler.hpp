#pragma once
// The media-files handler: the queue of files handed to the application, the
// per-file settings and presets overrides, the engine's state of their jobs,
// and the three events through which the web UI learns about them.
//
// One handler is created by the setup hook and registered as managed state;
// commands and tasks share it through its shared pointer. Operations that
// change the queue hold the operations lock for their whole run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error/error.hpp"
#include "features/analytics/events/execution_sources.hpp"
#include "features/deps/fwd.hpp"
#include "features/ext/engine/context_fwd.hpp"
#include "features/ext/engine/debug_traces/fwd.hpp"
#include "features/ext/engine/fwd.hpp"
#include "features/ext/engine/job/fwd.hpp"
#include "features/ext/engine/job/input_identity.hpp"
#include "features/ext/jsbridge/fwd.hpp"
#include "features/ext/sql/fwd.hpp"
#include "features/ext/storage/extension_fwd.hpp"
#include "features/filemeta/fwd.hpp"
#include "features/mediapresets/fwd.hpp"
#include "features/mf/add_status.hpp"
#include "features/mf/file_paths/file_paths.hpp"
#include "features/mf/fwd.hpp"
#include "features/mf/input_file.hpp"
#include "features/mf/listed_ids.hpp"
#include "features/mf/output_file/fwd.hpp"
#include "features/mf/source/source.hpp"
#include "features/mf/types/media.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "platform/directory_watch.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"
#include "utils/strings.hpp"

namespace quenlo::features::mf {

struct MediaFile;
struct CurrentFileParams;
struct MediaFilesProcessingStatus;

// The three events of the queue.
inline constexpr std::string_view kFilesEvent = "media-handler-files";
inline constexpr std::string_view kCombinedStateAllEvent = "media-handler-combined-state-all";
inline constexpr std::string_view kCombinedStatePopoverEvent = "media-handler-combined-state-popover";

// Room in the popover observer's channel before senders wait.
inline constexpr std::size_t kPopoverNotificationCapacity = 32;

using MediaFilesTriggerSource = features::analytics::events::MediaFilesTriggerSource;
using MediaFileExecutionSource = features::analytics::events::MediaFileExecutionSource;
using CancelJobReason = ext::engine::debug_traces::CancelJobReason;

class Handler {
 public:
  // The stores the queue's operations read.
  struct Stores {
    std::shared_ptr<const usersettings::storage::Storage> user_settings;
    std::shared_ptr<const mediapresets::storage::Storage> media_presets;
    std::shared_ptr<const remote_config_manifest::storage::Storage> manifest;
    // What the jobs use: executables, output names, metadata steps. The
    // handler keeps its own copy of the output-name provider, which never
    // hands out a name another file of its queue holds.
    std::shared_ptr<const deps::provider::Provider> dependencies;
    std::shared_ptr<const output_file::Provider> output_files;
    std::shared_ptr<const filemeta::Handler> file_metadata;
  };

  // Runs an admitted job without waiting for it.
  using StartJob = std::function<void(ext::engine::JobRecord, ext::storage::Extension)>;

  // An empty queue; the engine's notifications wait in their channel until
  // their reader takes the receiving end from the engine state. Admitted
  // jobs go to the engine's job task unless `start` is given (tests record
  // them instead).
  static std::shared_ptr<Handler> create(shell::App& app, ext::sql::Database database, Stores stores,
                                         StartJob start = nullptr);
  // The registered handler; looking it up before the setup hook registered it
  // stops the program.
  static std::shared_ptr<Handler> managed_state(const shell::App& app);

  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  shell::App& app() const;
  const std::shared_ptr<ext::engine::State>& engine() const;
  const Stores& stores() const;
  const ext::sql::Database& database() const;
  // What the engine reads while it runs this queue's jobs.
  const std::shared_ptr<const ext::engine::Context>& job_context() const;
  // Engines loaded ahead for the extension instances every scheduling pass makes.
  const std::shared_ptr<ext::jsbridge::SpareEngines>& spare_engines() const;
  // The pass's extension instances, kept from one pass to the next while
  // files wait and what they are loaded from stays the same.
  ext::jsbridge::KeptInstances& kept_instances() const;
  // Hands an admitted job to the engine.
  void start_job(ext::engine::JobRecord job, ext::storage::Extension extension) const;

  // Files can be handed over as soon as the program answers, before the
  // start-up has filled the stores that adding and starting read (the
  // manifest, the extensions). After hold_until_started(), adding files and
  // the scheduling pass wait until started() says the start-up has run,
  // however it went; a handler never held does not wait.
  void hold_until_started();
  void started();
  runtime::Task<void> wait_until_started() const;

  // Waits for the operations lock; it is released when the guard goes.
  runtime::Task<runtime::AsyncMutex::Guard> lock_operations();
  // Held by the commands that change a file's settings or presets from their
  // editability check to their write, so concurrent changes of one file do
  // not lose each other's fields. The scheduling pass does not take it.
  runtime::Task<runtime::AsyncMutex::Guard> lock_file_settings();

  // --- the files ---
  // Everything the queue keeps about a file (its record, the file its path
  // led to, its settings halves, presets override, execution source and
  // marks) is one entry, changed under one short lock that is never held
  // across a wait or while emitting. Readers get copies.
  std::unordered_map<std::string, MediaFile> snapshot_files() const;
  // Each file's id and input path: for readers of every file that need no more.
  std::vector<std::pair<std::string, std::string>> input_paths() const;
  // What a scheduling pass reads of every listed file, in id order: the pass
  // reads a whole record only for a file it admits.
  struct PassEntry {
    std::string id;
    std::string input_path;
    MediaType media_type{};
    bool cancelled = false;
    bool restart_suppressed = false;
  };
  // Shared until a file comes, goes or changes what a pass reads of it.
  std::shared_ptr<const std::vector<PassEntry>> pass_entries() const;
  // Where the listed files lead now, kept between adds, and what the list
  // did since they last asked (see ListedIds).
  std::shared_ptr<ListedIds> listed_ids() const;
  ListedIds::ListChanges listed_path_changes(bool whole) const;
  // Moves on with every change of any entry; read it before a snapshot to
  // know whether a later one can differ.
  std::uint64_t files_version() const;
  std::optional<MediaFile> get_file(std::string_view id) const;
  // Whether any listed file came through the popover; kept counted.
  bool has_popover_files() const;
  // The first record whose input path is byte for byte this path.
  std::optional<MediaFile> find_file_by_path(std::string_view input_path) const;
  // Stores the record under its id, replacing one there.
  void insert_file(MediaFile file);
  // Takes the file out with everything kept about it; its record, or none
  // when it had none.
  std::optional<MediaFile> remove_file(std::string_view id);
  // The file its input path led to when it was added.
  void set_added_file(const std::string& id, file_paths::FileId file);
  std::optional<file_paths::FileId> added_file(std::string_view id) const;
  // Where its input path led when it was handed over; its job reads the
  // input only while the path leads there.
  void set_handed_over(const std::string& id, ext::engine::HandedOverInput input);
  std::optional<ext::engine::HandedOverInput> handed_over(std::string_view id) const;
  // Each waiting input's metadata when a pass last opened and read it: the
  // next pass opens only inputs whose metadata moved. Taken by a pass, and
  // replaced by what it read.
  using InputStamps = utils::StringMap<file_paths::FileStamp>;
  InputStamps take_input_stamps();
  void keep_input_stamps(InputStamps stamps);
  // Which waiting inputs may have changed since the last pass, as the watch
  // on their directories heard it; everything when there is no watch.
  platform::DirectoryWatch::Changes take_input_changes();
  // Watches the waiting inputs' directories from now on, and no others.
  void watch_input_directories(const utils::StringSet& directories);

  // --- thumbnails ---
  // Asks for a new file's thumbnail; installed once by the thumbnails
  // feature, which stands above the queue.
  using ThumbnailRequester = std::function<void(const MediaFile& file)>;
  void set_thumbnail_requester(ThumbnailRequester requester);
  // Hands the file's record to the requester, if both exist.
  void request_thumbnail(std::string_view id) const;
  // Replaces the file's thumbnail path; false when the file has left the list.
  bool set_thumbnail_path(std::string_view id, std::string path);

  // What the other files hold, seen from the file of this input: their
  // inputs, their jobs' predicted and placed outputs, and which of them may
  // still place outputs. The handler's provider hands out no name held here.
  output_file::HeldNames held_output_names(std::string_view input_path) const;
  // The same for every listed file, the asker's own included.
  std::shared_ptr<const output_file::HeldFiles> held_files() const;

  // --- adding files (add_files.cpp) ---
  // The one entry through which every source adds files: folders expanded,
  // each supported path added or found queued, the idle list replaced when
  // the source says so, processing started when asked. Holds the operations
  // lock for its whole run.
  static runtime::Task<Result<FileAddStatusMap>> handle_new_files(std::shared_ptr<Handler> handler,
                                                                  std::vector<InputFile> files,
                                                                  MediaFileSource source, NewFilesMode mode);
  // The supported files among the inputs, each with its entry's settings.
  runtime::Task<Result<std::vector<InputFile>>> filter_supported_files(std::vector<InputFile> files,
                                                                       MediaFileSource source) const;
  // Gives a queued file the settings and presets of a new request.
  void apply_input_file(const std::string& id, const InputFile& input);
  // Keeps a quality override only when it names an option of the media type;
  // a string becomes {"type": it}. What is dropped is reported.
  void sanitize_quality_override(InputFile& input, MediaType type, const nlohmann::json& presets_options,
                                 const MediaFileSource& source) const;

  // --- per-file settings ---
  // Writes the half that came with the file from its source; an empty value
  // clears it.
  void set_per_file_params(const std::string& id, CurrentFileParams params);
  // The effective settings, member by member from the user's half, else from
  // the source's half; none when neither half is set.
  std::optional<CurrentFileParams> get_per_file_params(std::string_view id) const;
  // The effective settings that place and name outputs (no copy-metadata
  // flag); none when neither of the three is set.
  std::optional<CurrentFileParams> get_per_file_params_override(std::string_view id) const;
  // The source's half alone.
  std::optional<CurrentFileParams> get_source_params(std::string_view id) const;
  // The user's own half alone.
  std::optional<CurrentFileParams> get_file_params(std::string_view id) const;
  // Writes the user's own half, as set_per_file_params does the source's.
  void set_file_params(const std::string& id, CurrentFileParams params);

  // --- presets overrides ---
  std::optional<nlohmann::json> get_media_presets_override(std::string_view id) const;
  void set_media_presets_override(const std::string& id, nlohmann::json value);
  void remove_media_presets_override(std::string_view id);

  // Files whose jobs were cancelled, and files whose restart is suppressed;
  // the scheduling pass skips both.
  enum class Mark : std::uint8_t { Cancelled, RestartSuppressed };
  void mark(const std::string& id, Mark mark);
  void unmark(std::string_view id, Mark mark);
  void unmark_all(Mark mark);
  bool marked(std::string_view id, Mark mark) const;

  // --- how each file came to run ---
  void set_execution_sources(const std::vector<std::string>& ids, const MediaFileExecutionSource& source);
  std::optional<MediaFileExecutionSource> get_execution_source(std::string_view id) const;

  // The sending end of the popover notices and, once, their receiving end.
  popover_observer::State& popover_observer() const;

  // --- starting processing (trigger.cpp) ---
  // The explicit start: every file is marked as triggered by `source`, the
  // cancelled and suppressed sets are emptied and a forced scheduling pass
  // runs. A failure is reported and, with `forward_errors`, shown to the user
  // as a toast, then returned. The caller holds the operations lock.
  static runtime::Task<Result<void>> trigger(std::shared_ptr<Handler> handler, MediaFilesTriggerSource source,
                                             bool forward_errors);

  // --- cancelling and clearing (cancel.cpp) ---
  // Takes the operations lock for cancel_all_jobs.
  static runtime::Task<Result<void>> cancel_all(std::shared_ptr<Handler> handler, CancelJobReason reason, bool force,
                                                bool notify_popover);
  // With force every job stops and every file leaves; without force, while
  // something runs, the jobs stop and the files stay (not restarted until the
  // next trigger); with nothing running the files leave. The caller holds the
  // operations lock.
  static runtime::Task<Result<void>> cancel_all_jobs(std::shared_ptr<Handler> handler, CancelJobReason reason,
                                                     bool force, bool notify_popover);
  // Stops the file's job and deletes what it wrote; unless `skip_trigger`,
  // marks the file cancelled and hands the slot to the next file.
  static runtime::Task<Result<void>> cancel_busy_job(std::shared_ptr<Handler> handler, CancelJobReason reason,
                                                     std::string id, bool skip_trigger);
  // Takes the file out of the list and the engine, keeping its outputs.
  static runtime::Task<Result<void>> remove_idle_job(std::shared_ptr<Handler> handler, CancelJobReason reason,
                                                     std::string id, bool notify_popover);
  // Empties an idle list; fails, changing nothing, while a job is busy.
  static runtime::Task<Result<void>> clear_idle_jobs(std::shared_ptr<Handler> handler, CancelJobReason reason);

  // --- events ---
  // Without force: recomputes the file list and both combined states and
  // emits each whose text changed since it was last sent. With force: sends
  // the three last texts again ("{}" before anything was sent). The first
  // error ends the call quietly.
  //
  // A text is compared, stored and emitted under its cache's lock, so the
  // last text a window received is the cached one; event listeners must
  // therefore not call this synchronously.
  void emit_state_to_frontend(bool force) const;
  // The combined state of all files, or of the popover's files only.
  MediaFilesProcessingStatus calculate_processing_status(bool popover_only) const;

 private:
  struct Entry;
  struct Impl;
  explicit Handler(std::unique_ptr<Impl> impl);
  std::vector<PassEntry> read_pass_entries() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::features::mf
