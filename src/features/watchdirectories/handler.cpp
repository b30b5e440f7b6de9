/*
 * Watches the folders named in the settings and hands new files to the media queue once they have
 * settled. Notices of the watcher pass through deliver into a channel; run_event_task reads it,
 * and intake turns them into pending paths. One settle task looks at these in passes until a file
 * has stopped changing, then hand_over sends it. State, guarded by one mutex, holds what is known
 * already and therefore not new. reload builds the watcher and that knowledge afresh; start ties
 * it to settings changes, and run_event_task must run for events to be taken in.
 */
#include "features/watchdirectories/handler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "features/frontend_events/events.hpp"
#include "features/popover/manager.hpp"
#include "features/usersettings/service.hpp"
#include "features/usersettings/storage.hpp"
#include "features/watchdirectories/scan.hpp"
#include "features/watchdirectories/storage.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/app.hpp"
#include "utils/log.hpp"
#include "utils/strings.hpp"
#include "utils/system_path.hpp"

namespace quenlo::features::watchdirectories {
namespace {

using scan::FileIdentity;
using scan::FileSnapshot;
using scan::ScannedFile;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

constexpr std::string_view kFileFailedMessage = "Failed to process a new file from a watched directory.";
constexpr std::string_view kSettingsFailedMessage = "Failed to update watched directories after a settings change.";
constexpr std::string_view kDirectoryGoneMessage =
    "A watched directory is gone; it is watched again as soon as it is back.";
// Files whose name begins with this are dropped in decide_file before their snapshot is read.
constexpr std::string_view kTemporaryPrefix = ".quenlo-tmp-";
// The wait between two passes unless the parts bring their own. A file needs two looks with the
// same snapshot: one first seen at 0 ms and unchanged at about 150 ms can go in the second pass.
constexpr auto kSettlePause = std::chrono::milliseconds(150);
// A known file that disappeared and comes back within this is the same file.
constexpr auto kRemovedMemory = std::chrono::seconds(30);
// A file made in the folder whose close was never seen (a writer that opened
// it without writing, events lost) settles once it has not changed for this.
constexpr auto kUnclosedQuiet = std::chrono::seconds(60);
// A history row is written a moment after its job finished: rows are read
// again for this long after the time they were last read up to.
constexpr auto kHistoryOverlap = std::chrono::seconds(60);
// Bounds of the registers that grow with the files seen in a run.
constexpr std::size_t kOwnOutputsKept = 100'000;
// Past this the path added first is dropped. A later write to a dropped path marks it for no
// further try, because intake looks it up among the handed ones.
constexpr std::size_t kHandedKept = 100'000;
constexpr std::size_t kSetAsideKept = 10'000;
// Holds in both directions: writing drops the oldest entries beyond it, and reading stops once
// this many have been taken.
constexpr std::size_t kRecordKept = 10'000;
// Hand-overs of one file that changed after its job failed.
constexpr int kRetriesPerFile = 20;

// What the event task receives.
struct WatchEvent {
  // The first five come from file events and carry one path. Rescan stands for lost events and
  // carries none. RootLost and RootBack carry the folder at index 0, which intake relies on.
  enum class Kind : std::uint8_t { Creation, Rename, RenameFrom, Removal, Written, Rescan, RootLost, RootBack };
  Kind kind = Kind::Creation;
  std::vector<std::string> paths;
  // Set with RootBack alone, and empty there too when the watcher gives no time. root_back uses it
  // to tell old files from new ones.
  std::optional<platform::FileTime> since;
};

// The chain on one line, for the texts that carry a failure.
std::string one_line(const Error& error) {
  // A chain of "scan" and "open" becomes "scan: open".
  std::string out;
  for (const std::string& message : error.chain()) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

Error directory_error(const std::string& directory, const Error& error) {
  // Makes a fresh error with a single message: the old chain is flattened into its text, next to
  // the folder it concerns.
  return Error::msg("directory=" + directory + " error=" + one_line(error));
}

// Tracked, and shown to the user with `message`.
void report(shell::App& app, std::string_view id, const Error& error, std::string_view message) {
  app.report_error(id, error);
  ignore_error(frontend_events::emit_core_error(app, id, error, std::string(message)), "the error is tracked already");
}

// Every reload that ends tells how many folders it took up, none included, so
// whoever changed the settings can tell when the last reload has ended.
void log_watching(std::size_t count) {
  utils::log::line(utils::log::Level::Debug, "watch-directories-watching directories=" + std::to_string(count));
}

void stopped(Handler& handler) {
  handler.stop();
  log_watching(0);
}

// The timer runs on the coroutine's own executor, so the task suspends and no thread is held
// during the wait.
runtime::Task<void> pause(std::chrono::milliseconds length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The folder's components joined: "W", "W/" and "W/./" are one folder.
std::string normal_form(std::string_view directory) {
  std::string out;
  for (const std::string_view part : scan::components(directory)) {
    out += '/';
    out += part;
  }
  // With no components left the result is "/", so the root folder does not turn into an empty
  // string.
  return out.empty() ? std::string("/") : out;
}

// The bound itself counts: a time equal to `since` is at or after it. A file without a time is
// not, so root_back takes it for one that was there before.
bool at_or_after(const std::optional<scan::Timestamp>& time, const platform::FileTime& since) {
  return time && scan::Timestamp{since.seconds, since.nanoseconds} <= *time;
}

std::int64_t millis_of(WallClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Turns a notice into an event for the task, or reports it at once when there is nothing to
// handle. It can run on the watcher's thread, so it touches the app and the sender but none of the
// handler's state.
void deliver(const shell::App& app, const runtime::UnboundedSender<WatchEvent>& sender,
             platform::WatcherNotice notice) {
  if (auto* event = std::get_if<platform::FileEvent>(&notice)) {
    using K = platform::FileEvent::Kind;
    WatchEvent out;
    // MovedIn and MovedOut stay apart from Created and Removal: a file moved in is complete and
    // has no close to wait for. A kind not named here is treated as a removal, which does nothing
    // unless the path is really gone.
    out.kind = event->kind == K::Created    ? WatchEvent::Kind::Creation
               : event->kind == K::MovedIn  ? WatchEvent::Kind::Rename
               : event->kind == K::MovedOut ? WatchEvent::Kind::RenameFrom
               : event->kind == K::Written  ? WatchEvent::Kind::Written
                                            : WatchEvent::Kind::Removal;
    out.paths.push_back(std::move(event->path));
    // A closed receiver drops the event.
    (void)sender.send(std::move(out));
  } else if (auto* lost = std::get_if<platform::RootLost>(&notice)) {
    WatchEvent out;
    out.kind = WatchEvent::Kind::RootLost;
    out.paths.push_back(std::move(lost->directory));
    (void)sender.send(std::move(out));
  } else if (auto* back = std::get_if<platform::RootBack>(&notice)) {
    WatchEvent out;
    out.kind = WatchEvent::Kind::RootBack;
    out.paths.push_back(std::move(back->directory));
    out.since = back->since;
    (void)sender.send(std::move(out));
  } else if (auto* refused = std::get_if<platform::WatchRefused>(&notice)) {
    // No event follows: the folder is not being watched, so the task has nothing to do for it.
    app.report_error("watch-directories-watch-error", directory_error(refused->directory, refused->error));
  } else if (std::holds_alternative<platform::EventsLost>(notice)) {
    app.report_error("watch-directories-notify-error",
                     Error::msg("watch-directories-notify-error the event queue overflowed; events were lost"));
    WatchEvent rescan;
    // Which paths were lost is unknown, so the event names none and intake walks all the watched
    // folders instead.
    rescan.kind = WatchEvent::Kind::Rescan;
    (void)sender.send(std::move(rescan));
  } else if (auto* failed = std::get_if<platform::WatchFailed>(&notice)) {
    app.report_error("watch-directories-notify-error",
                     Error::msg("watch-directories-notify-error " + one_line(failed->error)));
  }
}

// A path waiting to be settled.
struct Pending {
  // Empty until the first look. compare fills it and settles the path at a later look that finds
  // the same.
  std::optional<FileSnapshot> snapshot;
  // Made in the folder: a writer has it open until its close is seen.
  bool awaiting_close = false;
  // Handed over before and written since: looked at again if its job failed.
  bool again = false;
  // Handed over in an earlier run whose job never finished.
  bool redo = false;
  // When the snapshot last differed. compare measures the quiet time of an unclosed file from
  // here, so each change starts it again.
  Clock::time_point changed_at = Clock::now();
};

// A file handed over in this run, as it was then.
struct Handed {
  FileSnapshot snapshot;
  // Taken before the queue was called. Outcomes are asked for from this time on, which leaves out
  // earlier jobs of the same path.
  WallClock::time_point at;
  // 0 at the first hand-over, then one more each time the path is handed over again while it is
  // still remembered.
  int retries = 0;
};

// A file handed over whose job had not ended when the record was written.
struct Record {
  std::string path;
  // Just its device and inode go into the stored record, so an identity read back is compared with
  // same_file and not as a whole.
  FileIdentity identity;
  WallClock::time_point at;
};

// The member names are the stored format: records_of looks for the same four, and entries under
// other names would be left out at the next start.
nlohmann::json record_json(const std::vector<Record>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const Record& r : records)
    out.push_back({{"path", r.path},
                   {"device", r.identity.device},
                   {"inode", r.identity.inode},
                   {"handedOverAtMillis", millis_of(r.at)}});
  return out;
}

// What reads of the stored record: entries that do not read are left out.
std::vector<Record> records_of(const nlohmann::json& stored) {
  // The types are checked before any get, which would throw on a mismatch, so one damaged entry
  // costs itself and not the others. Anything but an array reads as an empty record.
  std::vector<Record> out;
  if (!stored.is_array()) return out;
  for (const nlohmann::json& entry : stored) {
    if (out.size() >= kRecordKept) break;
    if (!entry.is_object()) continue;
    const auto path = entry.find("path");
    const auto device = entry.find("device");
    const auto inode = entry.find("inode");
    const auto at = entry.find("handedOverAtMillis");
    if (path == entry.end() || !path->is_string() || device == entry.end() || !device->is_number_integer() ||
        inode == entry.end() || !inode->is_number_unsigned() || at == entry.end() || !at->is_number_integer())
      continue;
    Record record;
    record.path = path->get<std::string>();
    record.identity.device = device->get<std::int64_t>();
    record.identity.inode = inode->get<std::uint64_t>();
    record.at = WallClock::time_point(std::chrono::milliseconds(at->get<std::int64_t>()));
    out.push_back(std::move(record));
  }
  return out;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) { return a.device == b.device && a.inode == b.inode; }

}  // namespace

// The coroutines are static and take the handler's shared_ptr by value: the frame owns it, so the
// handler cannot go while one is suspended. After construction State is reached under m, and m is
// not held across a co_await. Work on the file system, the store and the queue is done between
// locked steps, so state read in one step may have changed by the next.
struct Handler::Impl {
  struct State {
    std::vector<std::string> watched_directories;
    // Files that are not new: found by a scan, handed over, or the program's own outputs. The
    // identity is empty where none could be told; such a file cannot be followed through a rename.
    std::map<std::string, std::optional<FileIdentity>> known_files;
    // The way back from an identity to its path, which is how compare finds renames. When two
    // known paths share an identity, the one registered last holds the entry.
    std::map<FileIdentity, std::string> paths_by_identity;
    // When each identity's path was forgotten. This bridges the gap of a move, where the old name
    // goes before the new one is looked at.
    std::map<FileIdentity, Clock::time_point> recently_removed;
    // Folders whose content has been scanned. A file below one that is missing here makes
    // decide_file scan that folder instead of handing the file over.
    std::set<std::string> known_directories;
    // Paths to look at in the next pass, keyed by path, so many events for one file make one
    // entry.
    std::map<std::string, Pending> pending;
    // Paths that failed, as their own entry was then; a path is tried again
    // when an event tells it changed, and reported again only when it fails
    // with its entry changed.
    std::map<std::string, std::optional<FileSnapshot>> set_aside;
    // The program's outputs seen in this run, oldest first.
    std::set<FileIdentity> own_outputs;
    // The same identities in order of arrival, since the set alone cannot tell which is oldest.
    // Both must change together.
    std::deque<FileIdentity> own_outputs_order;
    // Not emptied by a reload, so a file handed over before a settings change is still recognised
    // when it is written again.
    std::map<std::string, Handed> handed;
    std::deque<std::string> handed_order;
    std::vector<Record> record;
    // The JSON last given to the store, compared to spare equal writes. Empty means that the next
    // keep_record writes whatever it has.
    std::optional<nlohmann::json> record_written;
    // Where the history was last read up to.
    WallClock::time_point history_since;
    std::unique_ptr<platform::FileWatcher> watcher;
    bool listening = false;
    // True from the moment settle claims the task until the task finds nothing pending. Setting
    // and clearing it under the lock keeps it to one task at a time.
    bool settle_task_running = false;
    bool reloaded_once = false;

    // Makes the file known and keeps both maps in step. If the path held another file before, that
    // one's identity is unlinked first: with "/w/a" going from identity 1 to 2, the entry 1 ->
    // "/w/a" goes and 2 -> "/w/a" is added.
    void register_file(const ScannedFile& file) {
      if (const auto known = known_files.find(file.path); known != known_files.end()) {
        if (known->second) {
          const auto by_identity = paths_by_identity.find(*known->second);
          // Removed only while it still points here; another path may have taken the identity over
          // since.
          if (by_identity != paths_by_identity.end() && by_identity->second == file.path)
            paths_by_identity.erase(by_identity);
        }
        known_files.erase(known);
      }
      known_files.emplace(file.path, file.identity);
      if (file.identity) {
        paths_by_identity[*file.identity] = file.path;
        // The file is present again, so its removal no longer counts.
        recently_removed.erase(*file.identity);
      }
    }

    // Forgets the path but remembers its identity for a while. In a move from "/w/a" to "/w/b" the
    // first name is forgotten here, and compare then finds the identity when it looks at "/w/b"
    // and does not hand the file over again.
    void forget_path(const std::string& path) {
      if (const auto known = known_files.find(path); known != known_files.end()) {
        if (known->second) {
          const auto by_identity = paths_by_identity.find(*known->second);
          if (by_identity != paths_by_identity.end() && by_identity->second == path) paths_by_identity.erase(by_identity);
          recently_removed[*known->second] = Clock::now();
        }
        known_files.erase(known);
      }
      // The path may have named a folder; for a file this removes nothing.
      known_directories.erase(path);
    }

    void commit_scan(const scan::Walked& walked) {
      for (const ScannedFile& file : walked.files) register_file(file);
      known_directories.insert(walked.directories.begin(), walked.directories.end());
    }

    // An entry of exactly the memory's length stays.
    void forget_old_removals() {
      const auto now = Clock::now();
      std::erase_if(recently_removed, [&](const auto& entry) { return now - entry.second > kRemovedMemory; });
    }

    // Whether the identity is a known file's, or one that went a moment ago.
    bool knows(const std::optional<FileIdentity>& identity) {
      if (!identity) return false;
      // Outdated entries go first, as the lookup below does not check their age.
      forget_old_removals();
      return paths_by_identity.contains(*identity) || recently_removed.contains(*identity);
    }

    // An identity seen before keeps its place and is not counted twice. The 100,001st different
    // one pushes out the oldest.
    void add_own_output(const FileIdentity& identity) {
      if (!own_outputs.insert(identity).second) return;
      own_outputs_order.push_back(identity);
      if (own_outputs_order.size() <= kOwnOutputsKept) return;
      own_outputs.erase(own_outputs_order.front());
      own_outputs_order.pop_front();
    }

    void add_handed(const std::string& path, Handed entry) {
      // A path handed over again gets the new entry but keeps its old place in the order, so
      // handed_order holds no path twice.
      auto [at, added] = handed.insert_or_assign(path, std::move(entry));
      if (!added) return;
      handed_order.push_back(path);
      if (handed_order.size() <= kHandedKept) return;
      handed.erase(handed_order.front());
      handed_order.pop_front();
    }

    // Whether the failure is new: the path was not set aside with this entry.
    bool set_path_aside(const std::string& path, const std::optional<FileSnapshot>& entry) {
      // A path is either pending or set aside. Leaving it pending would have the settle task fail
      // on it in each pass.
      pending.erase(path);
      if (const auto at = set_aside.find(path); at != set_aside.end()) {
        if (at->second == entry) return false;
        at->second = entry;
        return true;
      }
      // Full: one set aside before is forgotten, and told again if it fails again.
      if (set_aside.size() >= kSetAsideKept) set_aside.erase(set_aside.begin());
      // The map is ordered by path, so the one given up when it is full is the first by name and
      // not the oldest.
      set_aside.emplace(path, entry);
      return true;
    }

    // Everything below a folder that went.
    void forget_below(const std::string& root) {
      // The paths are collected first because forget_path erases from the map being walked. Going
      // through it also puts the identities among the recently removed, so a folder that returns
      // quickly finds its files known.
      std::vector<std::string> files;
      for (const auto& [path, identity] : known_files)
        if (scan::is_under(path, root)) files.push_back(path);
      for (const std::string& path : files) forget_path(path);
      std::erase_if(known_directories, [&](const std::string& dir) { return scan::is_under(dir, root); });
      std::erase_if(pending, [&](const auto& entry) { return scan::is_under(entry.first, root); });
      std::erase_if(set_aside, [&](const auto& entry) { return scan::is_under(entry.first, root); });
    }

    // Empties what depends on the set of watched folders. Own outputs, hand-overs and the record
    // stay, being facts of the run. settle_task_running stays as well: the task may still be
    // running, and clearing the flag would let a second one start.
    void clear() {
      watched_directories.clear();
      known_files.clear();
      paths_by_identity.clear();
      recently_removed.clear();
      known_directories.clear();
      pending.clear();
      set_aside.clear();
    }
  };

  // Not owned; it must outlive the handler's tasks and the watcher's callback, which holds the
  // same pointer.
  shell::App* app = nullptr;
  MediaFiles media_files;
  std::shared_ptr<const storage::Storage> settings;
  std::shared_ptr<const usersettings::storage::Storage> user_settings;
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest;
  WatcherFactory watcher_factory;
  std::function<runtime::Task<void>()> between_passes;
  // Each watcher's callback has a copy, so all watchers feed the one channel, and events of a
  // replaced watcher can still arrive after a reload.
  runtime::UnboundedSender<WatchEvent> sender;
  std::mutex receiver_mutex;
  std::optional<runtime::UnboundedReceiver<WatchEvent>> receiver;
  // Held through a whole reload, awaits included, which the plain mutex m must not be. Two
  // settings changes in a row therefore build their watchers one after the other.
  runtime::AsyncMutex operations;
  mutable std::mutex m;
  State state;

  using Channel = std::pair<runtime::UnboundedSender<WatchEvent>, runtime::UnboundedReceiver<WatchEvent>>;
  Impl(Parts parts, Channel channel)
      : app(parts.app),
        media_files(std::move(parts.media_files)),
        settings(std::move(parts.settings)),
        user_settings(std::move(parts.user_settings)),
        manifest(std::move(parts.manifest)),
        watcher_factory(std::move(parts.watcher)),
        between_passes(std::move(parts.between_passes)),
        sender(std::move(channel.first)),
        receiver(std::move(channel.second)) {
    // Both parts may be left out: files are then watched by the platform's watcher, and passes are
    // kSettlePause apart.
    if (!watcher_factory) watcher_factory = &platform::FileWatcher::create;
    if (!between_passes) between_passes = [] { return pause(kSettlePause); };
    // Outputs of earlier runs lie in the folders when they are taken up.
    state.history_since = WallClock::now();
  }

  // Runs f on the state under the lock and returns its result by value, so a list read this way is
  // a copy that stays valid afterwards. The mutex is not recursive: f must not call with_state or
  // a method that locks, such as remove_pending.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(m);
    return f(state);
  }

  void remove_pending(const std::string& path) {
    with_state([&](State& s) { s.pending.erase(path); });
  }

  runtime::Task<scan::ScanSettings> scan_settings() const {
    return mf::supported_files::read_settings(*user_settings, *manifest);
  }

  static runtime::Task<void> reload_and_report(std::shared_ptr<Handler> handler, bool after_change) {
    Result<void> reloaded = co_await Handler::reload(handler);
    if (reloaded) co_return;
    shell::App& app = *handler->impl_->app;
    // After a settings change the user is told, since they have just acted; at the first start the
    // failure is tracked without a message.
    if (after_change)
      report(app, "watch-directories-settings-change-error", reloaded.error(), kSettingsFailedMessage);
    else
      app.report_error("watchdirectories-handler-init-reload", reloaded.error());
  }

  // Starts the settle task unless it runs.
  static void settle(const std::shared_ptr<Handler>& handler) {
    // Checking and claiming happen in one locked step, so two callers cannot both start a task.
    // With a task running nothing needs doing: it looks at the pending paths again before it ends.
    Impl& impl = *handler->impl_;
    const bool start_settling = impl.with_state([](State& s) {
      if (s.pending.empty() || s.settle_task_running) return false;
      s.settle_task_running = true;
      return true;
    });
    if (start_settling) impl.app->spawn(run_settle_task(handler));
  }

  // Reported once, and set aside until the path changes: the other paths go on.
  static runtime::Task<void> set_aside(std::shared_ptr<Handler> handler, std::string path, Error error) {
    Impl& impl = *handler->impl_;
    // The entry is read again here to remember how the path looked when it failed. If even that
    // cannot be read, the path is kept without an entry, and the next failure of that sort is not
    // reported again.
    Result<scan::SnapshotOrGone> read = co_await scan::file_snapshot(path);
    std::optional<FileSnapshot> entry;
    if (read && std::holds_alternative<FileSnapshot>(*read)) entry = std::get<FileSnapshot>(*read);
    const bool fresh = impl.with_state([&](State& s) { return s.set_path_aside(path, entry); });
    if (fresh) report(*impl.app, "watch-directories-settle-pending-paths-error", error, kFileFailedMessage);
  }

  // ---- event intake

  static runtime::Task<Result<void>> intake(std::shared_ptr<Handler> handler, WatchEvent event) {
    // Brings the state in line with one event. Paths that no longer exist are forgotten, whatever
    // the event says of them; then the remaining kinds turn their paths into pending entries, and
    // the settle task is started. Nothing is handed over here, because a file that has just
    // appeared may still be growing.
    Impl& impl = *handler->impl_;
    using K = WatchEvent::Kind;
    if (event.kind == K::RootLost) {
      co_await root_lost(handler, event.paths.at(0));
      co_return Result<void>{};
    }
    if (event.kind == K::RootBack) co_return co_await root_back(handler, event.paths.at(0), event.since);

    // Copied, since the event's own paths are still needed further down while the lambda goes to a
    // blocking thread.
    std::vector<std::string> paths = event.paths;
    auto vanished_of = [paths = std::move(paths)] {
      std::vector<std::string> vanished;
      for (const std::string& path : paths)
        if (!scan::exists_blocking(path)) vanished.push_back(path);
      return vanished;
    };
    CO_TRY(std::vector<std::string> vanished, co_await runtime::spawn_blocking(std::move(vanished_of)));
    impl.with_state([&](State& s) {
      for (const std::string& path : vanished) s.forget_path(path);
    });
    // Forgetting was all there was to do; the kinds below are about paths that arrived or changed.
    if (event.kind == K::RenameFrom || event.kind == K::Removal) co_return Result<void>{};
    const std::vector<std::string> roots = impl.with_state([](State& s) { return s.watched_directories; });
    if (roots.empty()) co_return Result<void>{};

    std::vector<std::string> candidates;
    if (event.kind == K::Rescan) {
      // What arrived while events were lost still settles; a close may have
      // been among them.
      const scan::ScanSettings settings = co_await impl.scan_settings();
      for (const std::string& root : roots) {
        CO_TRY(scan::Walked walked, co_await scan::walk_directory(root, root, settings));
        for (ScannedFile& file : walked.files) candidates.push_back(std::move(file.path));
      }
      // A close that was lost would otherwise hold its file back for the whole of kUnclosedQuiet.
      // Such files now settle as soon as two looks agree.
      impl.with_state([&](State& s) {
        for (auto& [path, entry] : s.pending) entry.awaiting_close = false;
        std::erase_if(candidates, [&](const std::string& path) { return s.known_files.contains(path); });
      });
    } else {
      // A path below none of the folders is dropped, as can happen with events of a watcher that a
      // reload has replaced.
      for (std::string& path : event.paths)
        if (scan::watched_root(path, roots)) candidates.push_back(std::move(path));
    }
    if (candidates.empty()) co_return Result<void>{};

    impl.with_state([&](State& s) {
      for (std::string& path : candidates) {
        const auto existing = s.pending.find(path);
        // A write ends the wait of a pending file and makes an unknown one pending. For a known
        // file it counts only if that was handed over in this run; writing to one that was in the
        // folder from the start does not make it new.
        if (event.kind == K::Written) {
          if (existing != s.pending.end()) {
            existing->second.awaiting_close = false;
          } else if (s.known_files.contains(path)) {
            // A file handed over and written since may have failed half written.
            if (s.handed.contains(path)) s.pending[path].again = true;
          } else {
            s.pending.try_emplace(path);
          }
        } else if (existing == s.pending.end()) {
          // A created file waits for its close; one moved in or found by a rescan needs only the
          // two equal looks.
          s.pending[path].awaiting_close = event.kind == K::Creation;
        } else if (event.kind == K::Creation) {
          // Created again while pending: it may be another file under the same name, so the old
          // snapshot must not count as the first look.
          existing->second.awaiting_close = true;
          existing->second.snapshot.reset();
        } else if (event.kind == K::Rename) {
          existing->second.awaiting_close = false;
        }
      }
    });
    settle(handler);
    co_return Result<void>{};
  }

  // ---- folders that go and come back

  static runtime::Task<void> root_lost(std::shared_ptr<Handler> handler, std::string root) {
    Impl& impl = *handler->impl_;
    // The folder may have left the list while the event was queued; then there is nothing to
    // forget and nobody to tell.
    const bool watched = impl.with_state([&](State& s) {
      if (std::find(s.watched_directories.begin(), s.watched_directories.end(), root) == s.watched_directories.end())
        return false;
      s.forget_below(root);
      return true;
    });
    if (!watched) co_return;
    utils::log::line(utils::log::Level::Debug, "watch-directories-directory-gone directory=" + root);
    const Error gone = Error::msg("the directory is gone; it is watched again as soon as it is back");
    report(*impl.app, "watch-directories-watch-error", directory_error(root, gone), kDirectoryGoneMessage);
  }

  // What the folder holds now: a file that went with it is known again, one
  // changed while it was away is new, the others were there before.
  static runtime::Task<Result<void>> root_back(std::shared_ptr<Handler> handler, std::string root,
                                               std::optional<platform::FileTime> since) {
    Impl& impl = *handler->impl_;
    const bool watched = impl.with_state([&](State& s) {
      return std::find(s.watched_directories.begin(), s.watched_directories.end(), root) !=
             s.watched_directories.end();
    });
    if (!watched) co_return Result<void>{};
    utils::log::line(utils::log::Level::Debug, "watch-directories-watching-again directory=" + root);
    const scan::ScanSettings settings = co_await impl.scan_settings();
    CO_TRY_CTX(scan::Walked walked, co_await scan::walk_directory(root, root, settings),
               "watch-directories-scan-directory-back");
    // The order of the tests matters little, but both must fail for a file to be new. Say the
    // folder is back since 12:00: a file last changed at 11:50 is registered, one changed at 12:00
    // or later becomes pending unless its identity is known. Without a time, identity alone
    // decides.
    impl.with_state([&](State& s) {
      s.known_directories.insert(walked.directories.begin(), walked.directories.end());
      for (const ScannedFile& file : walked.files) {
        if (s.knows(file.identity) || (since && !at_or_after(file.changed, *since)))
          s.register_file(file);
        else
          s.pending.try_emplace(file.path);
      }
    });
    for (auto& [path, error] : walked.failed) co_await set_aside(handler, std::move(path), std::move(error));
    settle(handler);
    co_return Result<void>{};
  }

  // ---- settling

  static runtime::Task<void> run_settle_task(std::shared_ptr<Handler> handler) {
    Impl& impl = *handler->impl_;
    while (true) {
      // Each round works on the paths pending at its start and then checks for more. A failed pass
      // is reported and the loop goes on, so one bad round does not end the watching.
      Result<void> pass = co_await settle_pass(handler);
      if (!pass) report(*impl.app, "watch-directories-settle-pending-paths-error", pass.error(), kFileFailedMessage);
      // The last check and the clearing of the flag share one lock. Apart, a path added between
      // them would find the task still marked as running and wait until some later event.
      const bool more = impl.with_state([](State& s) {
        if (!s.pending.empty()) return true;
        s.settle_task_running = false;
        return false;
      });
      if (!more) co_return;
      co_await impl.between_passes();
    }
  }

  // What one pass collects for the hand-over.
  struct Collected {
    // Filled together with the registrations, one of each per file. The inputs go to the queue;
    // the registrations are applied to the state only for files it took.
    std::vector<mf::InputFile> inputs;
    std::vector<std::pair<ScannedFile, FileSnapshot>> registrations;
    std::set<std::string> handed;
    // Where the outputs of running and listed jobs lie, read once a pass.
    std::optional<std::set<std::string>> own_locations;
  };

  static runtime::Task<Result<void>> settle_pass(std::shared_ptr<Handler> handler) {
    Impl& impl = *handler->impl_;
    // A copy, since the map changes while the pass awaits. Decisions are made on the copy, but
    // compare goes back to the live entry; paths added meanwhile wait for the next pass.
    std::vector<std::pair<std::string, Pending>> entries = impl.with_state([](State& s) {
      return std::vector<std::pair<std::string, Pending>>(s.pending.begin(), s.pending.end());
    });
    if (entries.empty()) co_return Result<void>{};
    const std::vector<std::string> roots = impl.with_state([](State& s) { return s.watched_directories; });
    // Watching was stopped after these paths came in: they are dropped, which also lets the settle
    // task end.
    if (roots.empty()) {
      impl.with_state([&](State& s) {
        for (const auto& [path, entry] : entries) s.pending.erase(path);
      });
      co_return Result<void>{};
    }
    const scan::ScanSettings settings = co_await impl.scan_settings();
    Collected collected;
    // One path after the other, so that collected needs no lock and the places of the outputs are
    // read once for all of them.
    for (auto& [path, entry] : entries) {
      Result<void> decided = co_await decide_path(handler, path, entry, roots, settings, collected);
      if (decided) {
        // Decided without a failure, so an earlier one no longer applies and a new one would be
        // told again.
        impl.with_state([&](State& s) { s.set_aside.erase(path); });
      } else {
        co_await set_aside(handler, path, std::move(decided).error());
      }
    }
    if (collected.inputs.empty()) co_return Result<void>{};
    co_await hand_over(handler, std::move(collected));
    co_return Result<void>{};
  }

  // Sorts a path by what lies there now and not by what the event said. What is gone, of another
  // kind or outside the folders leaves the pending paths; files go on to decide_file. The
  // reference to collected holds because the caller awaits this task before it goes on.
  static runtime::Task<Result<void>> decide_path(std::shared_ptr<Handler> handler, std::string path, Pending entry,
                                                 std::vector<std::string> roots, scan::ScanSettings settings,
                                                 Collected& collected) {
    Impl& impl = *handler->impl_;
    const std::optional<std::string> root = scan::watched_root(path, roots);
    if (!root) {
      impl.remove_pending(path);
      co_return Result<void>{};
    }
    CO_TRY(scan::EntryKind kind, co_await scan::entry_kind(path, *root));
    if (kind == scan::EntryKind::Gone) {
      impl.with_state([&](State& s) {
        s.forget_path(path);
        s.pending.erase(path);
      });
    } else if (kind == scan::EntryKind::Other) {
      impl.remove_pending(path);
    } else if (kind == scan::EntryKind::Directory) {
      // A new folder is scanned as a whole and its files become known without being handed over.
      // Files added to it later count as new, since the folder is then no longer unseen.
      CO_TRY_CTX(scan::Walked walked, co_await scan::walk_directory(*root, path, settings),
                 "watch-directories-scan-new-directory");
      impl.with_state([&](State& s) {
        s.commit_scan(walked);
        s.pending.erase(path);
      });
      for (auto& [failed, error] : walked.failed) co_await set_aside(handler, std::move(failed), std::move(error));
    } else {
      CO_TRY_VOID(co_await decide_file(handler, path, *root, settings, entry, collected));
    }
    co_return Result<void>{};
  }

  // Sends the pass's files to the queue, each alone when the batch fails so
  // that one file cannot keep the others out; registers what was taken.
  static runtime::Task<void> hand_over(std::shared_ptr<Handler> handler, Collected collected) {
    Impl& impl = *handler->impl_;
    // Before: the queue may start a job before it answers, and the history
    // tells a job of this hand-over by a start at or after this.
    const WallClock::time_point now = WallClock::now();
    // Named: the batch is handed over whole first.
    std::vector<mf::InputFile> batch = collected.inputs;
    // If the whole batch is refused, each file is tried alone: of three files with one bad, two
    // still reach the queue and the bad one is set aside. A batch of one is not tried twice, as
    // the second call would be the same.
    Result<mf::FileAddStatusMap> handed = co_await impl.media_files.hand_over(std::move(batch));
    mf::FileAddStatusMap statuses;
    if (handed) {
      statuses = std::move(*handed);
    } else if (collected.inputs.size() == 1) {
      Error failed = std::move(handed).error().context("watch-directories-handle-new-files");
      co_await set_aside(handler, collected.inputs.front().absolutePath, std::move(failed));
    } else {
      for (const mf::InputFile& input : collected.inputs) {
        std::vector<mf::InputFile> one{input};
        Result<mf::FileAddStatusMap> alone = co_await impl.media_files.hand_over(std::move(one));
        if (alone) {
          statuses.merge(*alone);
        } else {
          Error failed = std::move(alone).error().context("watch-directories-handle-new-files");
          co_await set_aside(handler, input.absolutePath, std::move(failed));
        }
      }
    }
    // Files the queue skipped or gave no status for are not registered, so a later write can make
    // them pending again.
    std::vector<std::pair<ScannedFile, FileSnapshot>> kept;
    for (auto& registration : collected.registrations) {
      const auto status = statuses.find(registration.first.path);
      if (status != statuses.end() && !std::holds_alternative<mf::add_status::Skipped>(status->second))
        kept.push_back(std::move(registration));
    }
    impl.with_state([&](State& s) {
      for (const auto& [file, snapshot] : kept) {
        s.register_file(file);
        const auto before = s.handed.find(file.path);
        // First hand-over 0, second 1. goes_again refuses from kRetriesPerFile on, so a file that
        // keeps failing is sent again at most 20 times.
        const int retries = before == s.handed.end() ? 0 : before->second.retries + 1;
        s.add_handed(file.path, Handed{snapshot, now, retries});
        // A path has one record, that of its latest hand-over; an older one would have a later
        // start ask for the wrong job.
        std::erase_if(s.record, [&](const Record& r) { return r.path == file.path; });
        // Without an identity a later start could not tell whether the path still holds the same
        // file, so no record is made.
        if (file.identity) s.record.push_back(Record{file.path, *file.identity, now});
      }
    });
    co_await keep_record(handler);
    if (kept.empty()) co_return;
    const bool show_popover =
        co_await impl.user_settings->get(usersettings::settings::watch_directories_show_popover_enabled);
    if (show_popover) popover::manager::show_from_app(*impl.app);
  }

  // Writes the record of files whose jobs have not ended: those of the
  // record still listed unfinished.
  static runtime::Task<void> keep_record(std::shared_ptr<Handler> handler) {
    Impl& impl = *handler->impl_;
    // The paths are copied out first so that the queue is asked without the state lock held.
    std::vector<std::string> paths = impl.with_state([](State& s) {
      std::vector<std::string> out;
      for (const Record& r : s.record) out.push_back(r.path);
      return out;
    });
    std::set<std::string> unfinished;
    if (impl.media_files.unfinished) unfinished = impl.media_files.unfinished(std::move(paths));
    std::optional<nlohmann::json> stored = impl.with_state([&](State& s) -> std::optional<nlohmann::json> {
      // Pending paths stay although they have no job yet: files being redone after a restart are
      // still owed until they are handed over.
      std::erase_if(s.record, [&](const Record& r) { return !unfinished.contains(r.path) && !s.pending.contains(r.path); });
      if (s.record.size() > kRecordKept)
        s.record.erase(s.record.begin(), s.record.end() - static_cast<std::ptrdiff_t>(kRecordKept));
      nlohmann::json now = record_json(s.record);
      // Most passes need not change the record; an equal one is not written again.
      if (s.record_written == now) return std::nullopt;
      s.record_written = now;
      return now;
    });
    if (!stored) co_return;
    co_await write_record(handler, std::move(*stored));
  }

  static runtime::Task<void> write_record(std::shared_ptr<Handler> handler, nlohmann::json stored) {
    Impl& impl = *handler->impl_;
    Result<void> written = co_await impl.settings->set_handed_over(std::move(stored));
    if (written) co_return;
    // The store does not hold what record_written claims, so that is cleared and the next
    // keep_record writes even if nothing has changed.
    impl.with_state([](State& s) { s.record_written.reset(); });
    impl.app->report_error("watch-directories-record-error", written.error());
  }

  // The first directory above the file, below its root, that the runtime
  // has not seen.
  std::optional<std::string> unseen_parent(const std::string& path, const std::string& root) {
    // Climbs from the file and returns the nearest folder that is not known. For root "/w" and
    // "/w/a/b/f" it tests "/w/a/b", then "/w/a", and stops at "/w", whose depth of 1 is not above
    // the root's.
    const std::size_t root_depth = scan::components(root).size();
    std::optional<std::string> candidate = scan::parent(path);
    std::lock_guard lock(m);
    while (candidate && scan::is_under(*candidate, root) && scan::components(*candidate).size() > root_depth) {
      if (state.known_directories.empty() || !state.known_directories.contains(*candidate)) return candidate;
      candidate = scan::parent(*candidate);
    }
    return std::nullopt;
  }

  // Decided: nothing more to do. Waiting: look again in the next pass. Settled: unchanged and
  // closed, so it may be handed over.
  enum class Verdict : std::uint8_t { Decided, Waiting, Settled };

  // Under the lock: a rename, a file come back, or the snapshot compared.
  Verdict compare(const std::string& path, const FileSnapshot& snapshot, const Pending& seen) {
    std::lock_guard lock(m);
    const ScannedFile file{snapshot.identity, path};
    // A file handed over before stays under its own name: no rename to find.
    if (snapshot.identity && !seen.again && !seen.redo) {
      state.forget_old_removals();
      // A known file has this identity under another path, so this is a rename: the knowledge
      // moves to the new name and nothing is handed over.
      if (const auto renamed = state.paths_by_identity.find(*snapshot.identity);
          renamed != state.paths_by_identity.end()) {
        state.known_files.erase(renamed->second);
        state.register_file(file);
        state.pending.erase(path);
        return Verdict::Decided;
      }
      if (state.recently_removed.contains(*snapshot.identity)) {
        state.register_file(file);
        state.pending.erase(path);
        return Verdict::Decided;
      }
    }
    // The entry may have gone since the pass took its copy. It is then made anew with the flags of
    // the copy, and having no snapshot it waits at least one more pass.
    auto [entry, added] = state.pending.try_emplace(path);
    Pending& now = entry->second;
    if (added) {
      now.again = seen.again;
      now.redo = seen.redo;
    }
    if (!now.snapshot || !(*now.snapshot == snapshot)) {
      now.snapshot = snapshot;
      now.changed_at = Clock::now();
      return Verdict::Waiting;
    }
    // Made here: settled once its writer closed it, unless no writer made it.
    const bool unclosed = now.awaiting_close && !snapshot.link && snapshot.names <= 1 &&
                          Clock::now() - now.changed_at < kUnclosedQuiet;
    if (unclosed) return Verdict::Waiting;
    // Taken off before the hand-over, so an event that arrives meanwhile makes a new entry instead
    // of being erased with this one.
    state.pending.erase(entry);
    return Verdict::Settled;
  }

  // Whether the file is one of the program's outputs: by identity among the
  // outputs seen in this run, or where it lies against where the running and
  // listed jobs' outputs lie.
  static runtime::Task<Result<bool>> own_output(std::shared_ptr<Handler> handler, std::string path,
                                                FileSnapshot snapshot, Collected& collected) {
    Impl& impl = *handler->impl_;
    // Filled by the first file of a pass that gets here and reused by the rest. It is not kept for
    // the next pass, because jobs may have started or ended by then.
    if (!collected.own_locations) {
      std::vector<std::string> outputs;
      if (impl.media_files.own_outputs) outputs = impl.media_files.own_outputs();
      if (impl.media_files.finished_outputs) {
        const WallClock::time_point since = impl.with_state([](State& s) { return s.history_since; });
        const WallClock::time_point asked = WallClock::now();
        Result<std::vector<std::string>> finished = co_await impl.media_files.finished_outputs(since);
        if (finished) {
          outputs.insert(outputs.end(), finished->begin(), finished->end());
          // Moves on, but stays kHistoryOverlap behind and never goes back. With a start at
          // 12:00:00, a read at 12:00:05 leaves it there, as 11:59:05 is earlier; one at 12:02:00
          // moves it to 12:01:00. After a failed read it is unchanged, so the same stretch is
          // asked for again.
          impl.with_state([&](State& s) { s.history_since = std::max(s.history_since, asked - kHistoryOverlap); });
        } else {
          impl.app->report_error("watch-directories-own-outputs-error", finished.error());
        }
      }
      auto sight = [outputs = std::move(outputs)] { return scan::sight_blocking(outputs); };
      CO_TRY(scan::Sighting sighting, co_await runtime::spawn_blocking(std::move(sight)));
      impl.with_state([&](State& s) {
        for (const FileIdentity& identity : sighting.identities) s.add_own_output(identity);
      });
      collected.own_locations.emplace(sighting.locations.begin(), sighting.locations.end());
    }
    auto where = [path] {
      return std::make_pair(scan::location_blocking(path), scan::target_identity_blocking(path));
    };
    CO_TRY(auto found, co_await runtime::spawn_blocking(std::move(where)));
    const auto& [location, target] = found;
    // Both identities are tried, that of the entry and that of its target, so a link to an output
    // is recognised as well. The place covers outputs whose identity has not been seen yet.
    const bool own = impl.with_state([&](State& s) {
      return (snapshot.identity && s.own_outputs.contains(*snapshot.identity)) ||
             (target && s.own_outputs.contains(*target));
    });
    co_return own || (location && collected.own_locations->contains(*location));
  }

  // For a file handed over before and changed since: whether it goes again.
  static runtime::Task<Result<bool>> goes_again(std::shared_ptr<Handler> handler, std::string path,
                                                FileSnapshot snapshot, Pending entry) {
    Impl& impl = *handler->impl_;
    const std::optional<Handed> before = impl.with_state([&](State& s) -> std::optional<Handed> {
      const auto found = s.handed.find(path);
      if (found == s.handed.end()) return std::nullopt;
      return found->second;
    });
    // No second try if the file is as it was when handed over: the same content would meet the
    // same job. The same holds once the retries are used up or when no outcomes can be asked for.
    if (!before || before->snapshot == snapshot || before->retries >= kRetriesPerFile ||
        !impl.media_files.outcomes)
      co_return false;
    std::vector<std::pair<std::string, MediaFiles::Time>> asked{{path, before->at}};
    CO_TRY(auto outcomes, co_await impl.media_files.outcomes(std::move(asked)));
    const auto outcome = outcomes.find(path);
    if (outcome == outcomes.end()) co_return false;
    if (outcome->second == JobOutcome::Pending) {
      // Its job still runs: looked at again once it has ended.
      impl.with_state([&](State& s) {
        // compare has already taken the entry off, so it is put back with the current snapshot.
        // The next pass then finds it settled at once and asks for the outcome again.
        Pending& again = s.pending[path];
        again = entry;
        again.snapshot = snapshot;
      });
      co_return false;
    }
    // A job that succeeded is not repeated, even though the file was written afterwards.
    co_return outcome->second == JobOutcome::Failed;
  }

  // Tests from cheap to costly and leaves at the first that settles the matter: unseen folder,
  // name and type, existence, own output, stability, earlier job. Only a file that passes them all
  // is given its folder's settings and added to the collection. A failure goes to settle_pass,
  // which sets the path aside.
  static runtime::Task<Result<void>> decide_file(std::shared_ptr<Handler> handler, std::string path, std::string root,
                                                 scan::ScanSettings settings, Pending entry, Collected& collected) {
    Impl& impl = *handler->impl_;
    if (const std::optional<std::string> unseen = impl.unseen_parent(path, root)) {
      // Files that arrive inside a directory not seen yet become known.
      CO_TRY_CTX(scan::Walked walked, co_await scan::walk_directory(root, *unseen, settings),
                 "watch-directories-scan-unknown-parent-directory");
      impl.with_state([&](State& s) {
        s.commit_scan(walked);
        s.pending.erase(path);
      });
      co_return Result<void>{};
    }
    const bool known = impl.with_state([&](State& s) { return s.known_files.contains(path); });
    const std::optional<std::string> name = scan::file_name(path);
    // Being known rules a file out unless it is to be looked at again or redone: those two are
    // known already, from their earlier hand-over or from the baseline scan.
    if ((known && !entry.again && !entry.redo) || !scan::within_depth(path, root, settings) ||
        !utils::is_valid_utf8(path) || (name && name->starts_with(kTemporaryPrefix)) ||
        !scan::supported(path, settings)) {
      impl.remove_pending(path);
      co_return Result<void>{};
    }
    CO_TRY(scan::SnapshotOrGone read, co_await scan::file_snapshot(path));
    const auto* snapshot = std::get_if<FileSnapshot>(&read);
    if (!snapshot) {
      impl.with_state([&](State& s) {
        s.forget_path(path);
        s.pending.erase(path);
      });
      co_return Result<void>{};
    }
    // The program's own outputs: handed over, an output would be compressed
    // again, and its output too.
    CO_TRY(const bool own, co_await own_output(handler, path, *snapshot, collected));
    if (own) {
      impl.with_state([&](State& s) {
        s.register_file({snapshot->identity, path});
        s.pending.erase(path);
      });
      co_return Result<void>{};
    }
    // The own-output test has to come before this, since compare could otherwise settle an output
    // and let it through to the queue.
    if (impl.compare(path, *snapshot, entry) != Verdict::Settled) co_return Result<void>{};
    if (entry.again) {
      CO_TRY(const bool again, co_await goes_again(handler, path, *snapshot, entry));
      if (!again) co_return Result<void>{};
    }
    if (!collected.handed.insert(path).second) co_return Result<void>{};
    const std::optional<mf::MediaType> type = scan::media_type(path, settings);
    if (!type) co_return Result<void>{};

    if (!utils::is_valid_utf8(root)) co_return fail("watch-directories-directory-utf8-error");
    mf::InputFile input;
    input.absolutePath = path;
    // The settings are those of the watched folder, not of the file's own subfolder, and are read
    // at this moment, so a change made while the file was settling still applies.
    CO_TRY_CTX(input.hasSourceSettingsOverride, co_await impl.settings->has_directory_settings(root, *type),
               "watch-directories-build-input-file");
    CO_TRY_CTX(mf::CurrentFileParams params, co_await impl.settings->get_file_params(root),
               "watch-directories-build-input-file");
    input.sourceParams = std::move(params);
    CO_TRY_CTX(nlohmann::json presets, co_await impl.settings->get_media_presets(root, *type),
               "watch-directories-build-input-file");
    input.presetsGlobal = std::move(presets);
    collected.inputs.push_back(std::move(input));
    collected.registrations.emplace_back(ScannedFile{snapshot->identity, path}, *snapshot);
    co_return Result<void>{};
  }

  // At the first reload of a run: the files of the record that the history
  // has no job for since their hand-over, still there and still the same
  // file, are handed over again. The rest of the record is done with.
  static runtime::Task<void> redo_unfinished(std::shared_ptr<Handler> handler) {
    Impl& impl = *handler->impl_;
    Result<nlohmann::json> stored = co_await impl.settings->get_handed_over();
    if (!stored) {
      impl.app->report_error("watch-directories-record-error", stored.error());
      co_return;
    }
    std::vector<Record> records = records_of(*stored);
    const std::vector<std::string> roots = impl.with_state([](State& s) { return s.watched_directories; });
    // Records outside the folders watched now are dropped: the user no longer wants those files
    // picked up.
    std::erase_if(records, [&](const Record& r) { return !scan::watched_root(r.path, roots); });
    auto same = [records] {
      std::vector<Record> out;
      for (const Record& r : records) {
        Result<scan::SnapshotOrGone> read = scan::file_snapshot_blocking(r.path);
        if (!read) continue;
        const auto* snapshot = std::get_if<FileSnapshot>(&*read);
        // A path can hold another file by now. Device and inode must match the record, and a link
        // is left out.
        if (snapshot && snapshot->identity && !snapshot->link && same_file(*snapshot->identity, r.identity))
          out.push_back(r);
      }
      return out;
    };
    Result<std::vector<Record>> there = co_await runtime::spawn_blocking(std::move(same));
    std::vector<Record> redo;
    if (there && !there->empty() && impl.media_files.outcomes) {
      std::vector<std::pair<std::string, MediaFiles::Time>> asked;
      for (const Record& r : *there) asked.emplace_back(r.path, r.at);
      Result<std::map<std::string, JobOutcome>> outcomes = co_await impl.media_files.outcomes(std::move(asked));
      if (!outcomes) {
        impl.app->report_error("watch-directories-record-error", outcomes.error());
      } else {
        // Only files without any job since their hand-over are redone. A job that failed or
        // finished is an answer, and one still pending will give its own.
        for (const Record& r : *there)
          if (const auto found = outcomes->find(r.path); found != outcomes->end() && found->second == JobOutcome::None)
            redo.push_back(r);
      }
    }
    // What is redone stays owed until its new hand-over; the rest is done with.
    nlohmann::json owed = impl.with_state([&](State& s) {
      s.record = redo;
      // The baseline scan has just made these files known. The flag is what gets them past that
      // test in decide_file and past the rename search in compare.
      for (const Record& r : redo) s.pending[r.path].redo = true;
      s.record_written = record_json(s.record);
      return *s.record_written;
    });
    co_await write_record(handler, std::move(owed));
    settle(handler);
  }
};

Handler::Handler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can delete Impl only where its type is complete.
Handler::~Handler() = default;

std::shared_ptr<Handler> Handler::create(Parts parts) {
  auto impl = std::make_unique<Impl>(std::move(parts), runtime::unbounded_channel<WatchEvent>());
  return std::shared_ptr<Handler>(new Handler(std::move(impl)));
}

std::shared_ptr<Handler> Handler::managed(const shell::App& app) { return app.state().get<Handler>(); }

runtime::Task<void> Handler::run_event_task(std::shared_ptr<Handler> handler) {
  Impl& impl = *handler->impl_;
  std::optional<runtime::UnboundedReceiver<WatchEvent>> receiver;
  {
    // The receiver is taken out once; a second call finds none and ends, so events are not split
    // between two tasks.
    std::lock_guard lock(impl.receiver_mutex);
    receiver.swap(impl.receiver);
  }
  if (!receiver) co_return;
  // The task ends when the app winds down: the watcher's thread stops then,
  // while the app it reports to still exists.
  struct StopWatching {
    // A plain pointer is enough: the handler parameter lives in the coroutine frame and is
    // destroyed after the locals. The destructor also runs when the suspended task is destroyed,
    // not just when the loop ends.
    Handler* handler;
    ~StopWatching() { handler->stop(); }
  };
  const StopWatching stop_watching{handler.get()};
  while (true) {
    std::optional<WatchEvent> event = co_await receiver->recv();
    if (!event) break;
    // Events are handled one at a time and in order, so a removal is taken in before the creation
    // that followed it. A failed one is reported and the next is read.
    Result<void> taken = co_await Impl::intake(handler, std::move(*event));
    if (!taken) report(*impl.app, "watch-directories-handle-event-error", taken.error(), kFileFailedMessage);
  }
}

Result<void> Handler::start(const std::shared_ptr<Handler>& handler) {
  Impl& impl = *handler->impl_;
  // Swapped under the lock, so a repeated start adds no second listener and no second first
  // reload.
  const bool first = impl.with_state([](Impl::State& s) { return !std::exchange(s.listening, true); });
  if (!first) return {};
  // The listener is kept by the app; a shared_ptr in it would keep the handler alive for as long
  // as the listener exists.
  std::weak_ptr<Handler> weak = handler;
  impl.app->listen(std::string(usersettings::service::kWatchDirectoriesChangedEvent), [weak](const shell::Event&) {
    if (const std::shared_ptr<Handler> self = weak.lock())
      (void)self->impl_->app->spawn(Impl::reload_and_report(self, true));
  });
  (void)impl.app->spawn(Impl::reload_and_report(handler, false));
  return {};
}

// Runs the same reload as a settings change, failures shown to the user included, without waiting
// for it.
void Handler::rearm(const std::shared_ptr<Handler>& handler) {
  (void)handler->impl_->app->spawn(Impl::reload_and_report(handler, true));
}

runtime::Task<Result<void>> Handler::reload(std::shared_ptr<Handler> handler) {
  Impl& impl = *handler->impl_;
  // Taken before the settings are read. A reload that had to wait therefore works with the newest
  // values, and the last one to finish does not bring back older ones.
  runtime::AsyncMutex::Guard guard = co_await impl.operations.lock();
  const bool enabled = co_await impl.user_settings->get(usersettings::settings::enable_watch_directories);
  const std::vector<std::string> directories =
      co_await impl.user_settings->get(usersettings::settings::watch_directories);
  if (!enabled || directories.empty()) {
    stopped(*handler);
    co_return Result<void>{};
  }

  const scan::ScanSettings settings = co_await impl.scan_settings();
  // Stays empty when the depth is not limited.
  std::optional<std::uint64_t> depth_limit;
  if (const auto* limited = std::get_if<usersettings::drop_directories_depth::Limited>(&settings.depth))
    depth_limit = limited->depth;
  const shell::App* app = impl.app;
  // Captures the app and a copy of the sender but not the handler, which owns the watcher: a
  // shared_ptr here would make a cycle that keeps both alive.
  platform::WatcherCallback callback = [app, sender = impl.sender](platform::WatcherNotice notice) {
    deliver(*app, sender, std::move(notice));
  };
  // Built beside the old one. Up to the swap below the old watcher and state stay in use, so a
  // failure here leaves the watching as it was.
  CO_TRY_CTX(std::unique_ptr<platform::FileWatcher> watcher, impl.watcher_factory(std::move(callback), depth_limit),
             "watch-directories-create-watcher");

  std::vector<std::string> watched;
  std::set<std::string> normal_forms;
  scan::Walked baseline;
  for (const std::string& directory : directories) {
    // A list stored before the setting kept one entry per folder may name
    // a folder twice: the first spelling is the one watched.
    if (!normal_forms.insert(normal_form(directory)).second) continue;
    // The setting refuses a NUL, but a list stored before it did would have
    // the watcher watch the directory the text before the NUL names.
    Result<void> watching = utils::check_system_path(directory);
    if (watching) watching = watcher->watch(directory);
    if (!watching) {
      // A folder that cannot be watched is reported and skipped; the others are still taken up.
      impl.app->report_error("watch-directories-watch-error", directory_error(directory, watching.error()));
      continue;
    }
    watched.push_back(directory);
    // Watched first, scanned second: in the other order a file made between the two would show up
    // neither in the events nor in the baseline.
    Result<scan::Walked> walked = co_await scan::walk_directory(directory, directory, settings);
    if (!walked) {
      impl.app->report_error("watch-directories-baseline-scan-error", directory_error(directory, walked.error()));
      continue;
    }
    // An entry that cannot be read is no file to hand over; told once.
    for (const auto& [path, error] : walked->failed)
      impl.app->report_error("watch-directories-baseline-scan-error", directory_error(directory, error));
    baseline.files.insert(baseline.files.end(), walked->files.begin(), walked->files.end());
    baseline.directories.insert(baseline.directories.end(), walked->directories.begin(), walked->directories.end());
    for (auto& failed : walked->failed) baseline.failed.push_back(std::move(failed));
  }
  if (watched.empty()) {
    stopped(*handler);
    co_return Result<void>{};
  }
  // Counted before the list is moved into the state.
  const std::size_t count = watched.size();

  bool first = false;
  // Watcher, folders and known files change in one locked step, so no pass sees the new folders
  // with the old files and takes everything in them for new.
  std::unique_ptr<platform::FileWatcher> replaced = impl.with_state([&](Impl::State& s) {
    std::unique_ptr<platform::FileWatcher> old = std::exchange(s.watcher, std::move(watcher));
    s.clear();
    s.watched_directories = std::move(watched);
    s.known_directories.insert(baseline.directories.begin(), baseline.directories.end());
    for (const ScannedFile& file : baseline.files) s.register_file(file);
    // Without an entry, as none was read. The path is remembered as reported, so the same failure
    // is not told a second time.
    for (const auto& [path, error] : baseline.failed) s.set_path_aside(path, std::nullopt);
    // Set only by a reload that has folders to watch. One that ended early leaves the redoing of
    // unfinished files to the next.
    first = !std::exchange(s.reloaded_once, true);
    return old;
  });
  // The old watcher's thread stops here, outside the state lock.
  replaced.reset();
  // After the swap, because it marks paths as pending, and the clear above would have wiped them.
  if (first) co_await Impl::redo_unfinished(handler);
  log_watching(count);
  co_return Result<void>{};
}

void Handler::stop() {
  // Moved out under the lock and destroyed after it, as in reload. The pending paths are cleared
  // as well, so a running settle task finds nothing more and ends. Calling it again is harmless:
  // there is no watcher left to drop.
  std::unique_ptr<platform::FileWatcher> dropped = impl_->with_state([](Impl::State& s) {
    s.clear();
    return std::move(s.watcher);
  });
  dropped.reset();
}

void Handler::handle_watcher_event(platform::WatcherNotice notice) const {
  // The same way in as the watcher's callback: the notice is queued and takes effect once the
  // event task reads it.
  deliver(*impl_->app, impl_->sender, std::move(notice));
}

std::vector<std::string> Handler::watched_directories() const {
  return impl_->with_state([](Impl::State& s) { return s.watched_directories; });
}

Handler::Counts Handler::counts() const {
  // Taken under one lock, so the numbers belong to the same moment.
  return impl_->with_state([](Impl::State& s) {
    return Counts{.watching = s.watcher != nullptr,
                  .known_files = s.known_files.size(),
                  .known_directories = s.known_directories.size(),
                  .recently_removed = s.recently_removed.size(),
                  .pending = s.pending.size(),
                  .set_aside = s.set_aside.size()};
  });
}

bool Handler::is_known_file(const std::string& path) const {
  // Compares the path as spelled; another spelling of the same file is not found.
  return impl_->with_state([&](Impl::State& s) { return s.known_files.contains(path); });
}

}  // namespace quenlo::features::watchdirectories
