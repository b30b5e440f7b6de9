#pragma once
// The watched-directories runtime: while watching is on, every listed
// directory is watched, what it holds at the start is remembered, and each
// file that arrives later is handed to the media-files queue once it has
// stopped changing, with its directory's own settings. Renames, files that
// come back, the program's own outputs, temporary files, directories that
// arrive with their contents, unsupported files and files below the depth
// limit are recognised and never handed over.
//
// A file the folder's events show being made is handed over only once its
// writer has closed it; one moved in needs no close. The program's outputs
// are known by identity and by where they lie once links are resolved, also
// after their jobs left the list. A path that cannot be read is reported
// once and set aside until it changes; the others go on. A folder that goes
// is told once and taken up again when it is back. Files handed over whose
// jobs had not ended are remembered, so that the start after a kill hands
// over again those the history has no finished job for.
//
// One handler per run, created by the setup hook; the event task drains the
// watcher's notices for the whole run, a settle task exists while paths are
// pending, and reloads (at start and after each change of the watch
// settings) run one after the other.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "features/mf/add_files.hpp"
#include "features/remote_config_manifest/fwd.hpp"
#include "features/usersettings/fwd.hpp"
#include "features/watchdirectories/fwd.hpp"
#include "platform/file_watcher.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::watchdirectories {

// Where the job of a file handed over stands.
enum class JobOutcome : std::uint8_t {
  None,     // no job listed, and the history has no row since the hand-over
  Pending,  // listed and not ended
  Failed,   // it failed (a failed job still listed has left the list)
  Done,     // it ended otherwise
};

// Where settled files go and what the queue will write: the media-files
// queue in the program, recorders in tests. Only hand_over is needed; each
// other member may be empty.
struct MediaFiles {
  using Time = std::chrono::system_clock::time_point;
  // Hands files over with source WatchDirectories and TRIGGER_IF_IDLE.
  std::function<runtime::Task<Result<mf::FileAddStatusMap>>(std::vector<mf::InputFile>)> hand_over;
  // The outputs that running jobs will write and those of every listed file.
  std::function<std::vector<std::string>()> own_outputs;
  // The outputs the jobs history names for jobs finished at or after `since`.
  std::function<runtime::Task<Result<std::vector<std::string>>>(Time since)> finished_outputs;
  // Each path, with the time of its hand-over, and where its job stands.
  std::function<runtime::Task<Result<std::map<std::string, JobOutcome>>>(std::vector<std::pair<std::string, Time>>)>
      outcomes;
  // Of these paths, those listed whose job has not ended.
  std::function<std::set<std::string>(std::vector<std::string>)> unfinished;
};

using WatcherFactory = std::function<Result<std::unique_ptr<platform::FileWatcher>>(
    platform::WatcherCallback, std::optional<std::uint64_t> depth_limit)>;

class Handler {
 public:
  struct Parts {
    shell::App* app = nullptr;
    MediaFiles media_files;
    std::shared_ptr<const storage::Storage> settings;
    std::shared_ptr<const usersettings::storage::Storage> user_settings;
    std::shared_ptr<const remote_config_manifest::storage::Storage> manifest;
    // platform::FileWatcher::create when empty.
    WatcherFactory watcher;
    // The wait between two settle passes: 150 ms when empty.
    std::function<runtime::Task<void>()> between_passes;
  };

  // An empty state, not watching, not listening.
  static std::shared_ptr<Handler> create(Parts parts);
  static std::shared_ptr<Handler> managed(const shell::App& app);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Drains the watcher's notices until the app winds down; one per run.
  static runtime::Task<void> run_event_task(std::shared_ptr<Handler> handler);

  // Once per run (later calls do nothing): listens to the watch settings'
  // change event and starts the first reload.
  static Result<void> start(const std::shared_ptr<Handler>& handler);
  // Applies the watch settings: starts, restarts or stops watching. Reloads
  // run one after the other.
  static runtime::Task<Result<void>> reload(std::shared_ptr<Handler> handler);
  // Drops the watcher and empties every register.
  Result<void> stop();
  // A reload, also when the settings did not change: a folder that could not
  // be watched is tried again. Reported as a reload after a change.
  static void rearm(const std::shared_ptr<Handler>& handler);

  // The watcher's callback: sends into the event channel; reports the
  // watcher's own troubles.
  void handle_watcher_event(platform::WatcherNotice notice) const;

  // Copies for callers and tests.
  std::vector<std::string> watched_directories() const;
  struct Counts {
    bool watching = false;
    std::size_t known_files = 0;
    std::size_t known_directories = 0;
    std::size_t recently_removed = 0;
    std::size_t pending = 0;
    std::size_t set_aside = 0;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() const;
  bool is_known_file(const std::string& path) const;

 private:
  struct Impl;
  explicit Handler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::features::watchdirectories
