#include "features/watchdirectories/handler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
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

constexpr std::string_view kFileFailedMessage = "Failed to process a new file from a watched directory.";
constexpr std::string_view kSettingsFailedMessage = "Failed to update watched directories after a settings change.";
constexpr std::string_view kTemporaryPrefix = ".quenlo-tmp-";
constexpr auto kSettlePause = std::chrono::milliseconds(150);
// A known file that disappeared and comes back within this is the same file.
constexpr auto kRemovedMemory = std::chrono::seconds(30);

// What the event task receives.
struct WatchEvent {
  enum class Kind : std::uint8_t { Creation, Rename, RenameFrom, Removal, Rescan };
  Kind kind = Kind::Creation;
  std::vector<std::string> paths;
};

// The chain on one line, for the texts that carry a failure.
std::string one_line(const Error& error) {
  std::string out;
  for (const std::string& message : error.chain()) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

Error directory_error(const std::string& directory, const Error& error) {
  return Error::msg("directory=" + directory + " error=" + one_line(error));
}

// Tracked, and shown to the user with `message`.
void report(shell::App& app, std::string_view id, const Error& error, std::string_view message) {
  app.report_error(id, error);
  (void)frontend_events::emit_core_error(app, id, error, std::string(message));
}

// Every reload that ends tells how many folders it took up, none included, so
// whoever changed the settings can tell when the last reload has ended.
void log_watching(std::size_t count) {
  utils::log::line(utils::log::Level::Debug, "watch-directories-watching directories=" + std::to_string(count));
}

Result<void> stopped(Handler& handler) {
  Result<void> done = handler.stop();
  if (done) log_watching(0);
  return done;
}

runtime::Task<void> pause(std::chrono::milliseconds length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void deliver(const shell::App& app, const runtime::UnboundedSender<WatchEvent>& sender,
             platform::WatcherNotice notice) {
  if (auto* event = std::get_if<platform::FileEvent>(&notice)) {
    using K = platform::FileEvent::Kind;
    WatchEvent out;
    out.kind = event->kind == K::Created    ? WatchEvent::Kind::Creation
               : event->kind == K::MovedIn  ? WatchEvent::Kind::Rename
               : event->kind == K::MovedOut ? WatchEvent::Kind::RenameFrom
                                            : WatchEvent::Kind::Removal;
    out.paths.push_back(std::move(event->path));
    // A closed receiver drops the event.
    (void)sender.send(std::move(out));
  } else if (auto* refused = std::get_if<platform::WatchRefused>(&notice)) {
    app.report_error("watch-directories-watch-error", directory_error(refused->directory, refused->error));
  } else if (std::holds_alternative<platform::EventsLost>(notice)) {
    app.report_error("watch-directories-notify-error",
                     Error::msg("watch-directories-notify-error the event queue overflowed; events were lost"));
    WatchEvent rescan;
    rescan.kind = WatchEvent::Kind::Rescan;
    (void)sender.send(std::move(rescan));
  } else if (auto* failed = std::get_if<platform::WatchFailed>(&notice)) {
    app.report_error("watch-directories-notify-error",
                     Error::msg("watch-directories-notify-error " + one_line(failed->error)));
  }
}

}  // namespace

struct Handler::Impl {
  struct State {
    std::vector<std::string> watched_directories;
    std::map<std::string, std::optional<FileIdentity>> known_files;
    std::map<FileIdentity, std::string> paths_by_identity;
    std::map<FileIdentity, Clock::time_point> recently_removed;
    std::set<std::string> known_directories;
    std::map<std::string, std::optional<FileSnapshot>> pending;
    std::unique_ptr<platform::FileWatcher> watcher;
    bool listening = false;
    bool settle_task_running = false;

    void register_file(const ScannedFile& file) {
      if (const auto known = known_files.find(file.path); known != known_files.end()) {
        if (known->second) {
          const auto by_identity = paths_by_identity.find(*known->second);
          if (by_identity != paths_by_identity.end() && by_identity->second == file.path)
            paths_by_identity.erase(by_identity);
        }
        known_files.erase(known);
      }
      known_files.emplace(file.path, file.identity);
      if (file.identity) {
        paths_by_identity[*file.identity] = file.path;
        recently_removed.erase(*file.identity);
      }
    }

    void forget_path(const std::string& path) {
      if (const auto known = known_files.find(path); known != known_files.end()) {
        if (known->second) {
          const auto by_identity = paths_by_identity.find(*known->second);
          if (by_identity != paths_by_identity.end() && by_identity->second == path) paths_by_identity.erase(by_identity);
          recently_removed[*known->second] = Clock::now();
        }
        known_files.erase(known);
      }
      known_directories.erase(path);
    }

    void commit_scan(const scan::Walked& walked) {
      for (const ScannedFile& file : walked.files) register_file(file);
      known_directories.insert(walked.directories.begin(), walked.directories.end());
    }

    void clear() {
      watched_directories.clear();
      known_files.clear();
      paths_by_identity.clear();
      recently_removed.clear();
      known_directories.clear();
      pending.clear();
    }
  };

  shell::App* app = nullptr;
  MediaFiles media_files;
  std::shared_ptr<const storage::Storage> settings;
  std::shared_ptr<const usersettings::storage::Storage> user_settings;
  std::shared_ptr<const remote_config_manifest::storage::Storage> manifest;
  WatcherFactory watcher_factory;
  std::function<runtime::Task<void>()> between_passes;
  runtime::UnboundedSender<WatchEvent> sender;
  std::mutex receiver_mutex;
  std::optional<runtime::UnboundedReceiver<WatchEvent>> receiver;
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
    if (!watcher_factory) watcher_factory = &platform::FileWatcher::create;
    if (!between_passes) between_passes = [] { return pause(kSettlePause); };
  }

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
    if (after_change)
      report(app, "watch-directories-settings-change-error", reloaded.error(), kSettingsFailedMessage);
    else
      app.report_error("watchdirectories-handler-init-reload", reloaded.error());
  }

  // ---- event intake

  static runtime::Task<Result<void>> intake(std::shared_ptr<Handler> handler, WatchEvent event) {
    Impl& impl = *handler->impl_;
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
    using K = WatchEvent::Kind;
    if (event.kind != K::Creation && event.kind != K::Rename && event.kind != K::Rescan) co_return Result<void>{};
    const std::vector<std::string> roots = impl.with_state([](State& s) { return s.watched_directories; });
    if (roots.empty()) co_return Result<void>{};

    std::vector<std::string> candidates;
    if (event.kind == K::Rescan) {
      // What arrived while events were lost still settles.
      const scan::ScanSettings settings = co_await impl.scan_settings();
      for (const std::string& root : roots) {
        CO_TRY(scan::Walked walked, co_await scan::walk_directory(root, root, settings));
        for (ScannedFile& file : walked.files) candidates.push_back(std::move(file.path));
      }
      impl.with_state([&](State& s) {
        std::erase_if(candidates, [&](const std::string& path) { return s.known_files.contains(path); });
      });
    } else {
      for (std::string& path : event.paths)
        if (scan::watched_root(path, roots)) candidates.push_back(std::move(path));
    }
    if (candidates.empty()) co_return Result<void>{};

    const bool start_settling = impl.with_state([&](State& s) {
      for (std::string& path : candidates) s.pending.try_emplace(std::move(path));
      if (s.settle_task_running) return false;
      s.settle_task_running = true;
      return true;
    });
    if (start_settling) impl.app->spawn(run_settle_task(handler));
    co_return Result<void>{};
  }

  // ---- settling

  static runtime::Task<void> run_settle_task(std::shared_ptr<Handler> handler) {
    Impl& impl = *handler->impl_;
    while (true) {
      Result<void> pass = co_await settle_pass(handler);
      if (!pass) report(*impl.app, "watch-directories-settle-pending-paths-error", pass.error(), kFileFailedMessage);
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
    std::vector<mf::InputFile> inputs;
    std::vector<ScannedFile> registrations;
    std::set<std::string> handed;
    std::optional<std::vector<std::string>> own_outputs;
  };

  static runtime::Task<Result<void>> settle_pass(std::shared_ptr<Handler> handler) {
    Impl& impl = *handler->impl_;
    std::vector<std::string> keys = impl.with_state([](State& s) {
      std::vector<std::string> out;
      for (const auto& [path, entry] : s.pending) out.push_back(path);
      return out;
    });
    if (keys.empty()) co_return Result<void>{};
    const std::vector<std::string> roots = impl.with_state([](State& s) { return s.watched_directories; });
    if (roots.empty()) {
      impl.with_state([&](State& s) {
        for (const std::string& path : keys) s.pending.erase(path);
      });
      co_return Result<void>{};
    }
    const scan::ScanSettings settings = co_await impl.scan_settings();
    Collected collected;
    for (const std::string& path : keys) {
      const std::optional<std::string> root = scan::watched_root(path, roots);
      if (!root) {
        impl.remove_pending(path);
        continue;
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
        CO_TRY_CTX(scan::Walked walked, co_await scan::walk_directory(*root, path, settings),
                   "watch-directories-scan-new-directory");
        impl.with_state([&](State& s) {
          s.commit_scan(walked);
          s.pending.erase(path);
        });
      } else {
        CO_TRY_VOID(co_await decide_file(handler, path, *root, settings, collected));
      }
    }
    if (collected.inputs.empty()) co_return Result<void>{};

    CO_TRY_CTX(mf::FileAddStatusMap statuses, co_await impl.media_files.hand_over(std::move(collected.inputs)),
               "watch-directories-handle-new-files");
    std::vector<ScannedFile> kept;
    for (ScannedFile& file : collected.registrations) {
      const auto status = statuses.find(file.path);
      if (status != statuses.end() && !std::holds_alternative<mf::add_status::Skipped>(status->second))
        kept.push_back(std::move(file));
    }
    if (kept.empty()) co_return Result<void>{};
    impl.with_state([&](State& s) {
      for (const ScannedFile& file : kept) s.register_file(file);
    });
    const bool show_popover =
        co_await impl.user_settings->get(usersettings::settings::watch_directories_show_popover_enabled);
    if (show_popover) popover::manager::show_from_app(*impl.app);
    co_return Result<void>{};
  }

  // The first directory above the file, below its root, that the runtime
  // has not seen.
  std::optional<std::string> unseen_parent(const std::string& path, const std::string& root) {
    const std::size_t root_depth = scan::components(root).size();
    std::optional<std::string> candidate = scan::parent(path);
    std::lock_guard lock(m);
    while (candidate && scan::is_under(*candidate, root) && scan::components(*candidate).size() > root_depth) {
      if (state.known_directories.empty() || !state.known_directories.contains(*candidate)) return candidate;
      candidate = scan::parent(*candidate);
    }
    return std::nullopt;
  }

  enum class Verdict : std::uint8_t { Decided, Waiting, Settled };

  // Under the lock: a rename, a file come back, or the snapshot compared.
  Verdict compare(const std::string& path, const FileSnapshot& snapshot) {
    std::lock_guard lock(m);
    const auto now = Clock::now();
    std::erase_if(state.recently_removed, [&](const auto& entry) { return now - entry.second > kRemovedMemory; });
    const ScannedFile file{snapshot.identity, path};
    if (snapshot.identity) {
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
    auto [entry, added] = state.pending.try_emplace(path);
    if (entry->second && *entry->second == snapshot) {
      state.pending.erase(entry);
      return Verdict::Settled;
    }
    entry->second = snapshot;
    return Verdict::Waiting;
  }

  static runtime::Task<Result<void>> decide_file(std::shared_ptr<Handler> handler, std::string path, std::string root,
                                                 scan::ScanSettings settings, Collected& collected) {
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
    if (known || !scan::within_depth(path, root, settings) || !utils::is_valid_utf8(path) ||
        (name && name->starts_with(kTemporaryPrefix)) || !scan::supported(path, settings)) {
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
    // The program's own outputs, of running jobs and of every listed file:
    // handed over, an output would be compressed again, and its output too.
    if (!collected.own_outputs) collected.own_outputs = impl.media_files.own_outputs();
    if (std::find(collected.own_outputs->begin(), collected.own_outputs->end(), path) !=
        collected.own_outputs->end()) {
      impl.with_state([&](State& s) {
        s.register_file({snapshot->identity, path});
        s.pending.erase(path);
      });
      co_return Result<void>{};
    }
    if (impl.compare(path, *snapshot) != Verdict::Settled) co_return Result<void>{};
    if (!collected.handed.insert(path).second) co_return Result<void>{};
    const std::optional<mf::MediaType> type = scan::media_type(path, settings);
    if (!type) co_return Result<void>{};

    if (!utils::is_valid_utf8(root)) co_return fail("watch-directories-directory-utf8-error");
    mf::InputFile input;
    input.absolutePath = path;
    CO_TRY_CTX(input.hasSourceSettingsOverride, co_await impl.settings->has_directory_settings(root, *type),
               "watch-directories-build-input-file");
    CO_TRY_CTX(mf::CurrentFileParams params, co_await impl.settings->get_file_params(root),
               "watch-directories-build-input-file");
    input.sourceParams = std::move(params);
    CO_TRY_CTX(nlohmann::json presets, co_await impl.settings->get_media_presets(root, *type),
               "watch-directories-build-input-file");
    input.presetsGlobal = std::move(presets);
    collected.inputs.push_back(std::move(input));
    collected.registrations.push_back({snapshot->identity, path});
    co_return Result<void>{};
  }
};

Handler::Handler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
    std::lock_guard lock(impl.receiver_mutex);
    receiver.swap(impl.receiver);
  }
  if (!receiver) co_return;
  // The task ends when the app winds down: the watcher's thread stops then,
  // while the app it reports to still exists.
  struct StopWatching {
    Handler* handler;
    ~StopWatching() { (void)handler->stop(); }
  };
  const StopWatching stop_watching{handler.get()};
  while (true) {
    std::optional<WatchEvent> event = co_await receiver->recv();
    if (!event) break;
    Result<void> taken = co_await Impl::intake(handler, std::move(*event));
    if (!taken) report(*impl.app, "watch-directories-handle-event-error", taken.error(), kFileFailedMessage);
  }
}

Result<void> Handler::start(const std::shared_ptr<Handler>& handler) {
  Impl& impl = *handler->impl_;
  const bool first = impl.with_state([](Impl::State& s) { return !std::exchange(s.listening, true); });
  if (!first) return {};
  std::weak_ptr<Handler> weak = handler;
  impl.app->listen(std::string(usersettings::service::kWatchDirectoriesChangedEvent), [weak](const shell::Event&) {
    if (const std::shared_ptr<Handler> self = weak.lock())
      (void)self->impl_->app->spawn(Impl::reload_and_report(self, true));
  });
  (void)impl.app->spawn(Impl::reload_and_report(handler, false));
  return {};
}

runtime::Task<Result<void>> Handler::reload(std::shared_ptr<Handler> handler) {
  Impl& impl = *handler->impl_;
  runtime::AsyncMutex::Guard guard = co_await impl.operations.lock();
  const bool enabled = co_await impl.user_settings->get(usersettings::settings::enable_watch_directories);
  const std::vector<std::string> directories =
      co_await impl.user_settings->get(usersettings::settings::watch_directories);
  if (!enabled || directories.empty()) co_return stopped(*handler);

  const scan::ScanSettings settings = co_await impl.scan_settings();
  std::optional<std::uint64_t> depth_limit;
  if (const auto* limited = std::get_if<usersettings::drop_directories_depth::Limited>(&settings.depth))
    depth_limit = limited->depth;
  const shell::App* app = impl.app;
  platform::WatcherCallback callback = [app, sender = impl.sender](platform::WatcherNotice notice) {
    deliver(*app, sender, std::move(notice));
  };
  CO_TRY_CTX(std::unique_ptr<platform::FileWatcher> watcher, impl.watcher_factory(std::move(callback), depth_limit),
             "watch-directories-create-watcher");

  std::vector<std::string> watched;
  scan::Walked baseline;
  for (const std::string& directory : directories) {
    // The setting refuses a NUL, but a list stored before it did would have
    // the watcher watch the directory the text before the NUL names.
    Result<void> watching = utils::check_system_path(directory);
    if (watching) watching = watcher->watch(directory);
    if (!watching) {
      impl.app->report_error("watch-directories-watch-error", directory_error(directory, watching.error()));
      continue;
    }
    watched.push_back(directory);
    Result<scan::Walked> walked = co_await scan::walk_directory(directory, directory, settings);
    if (!walked) {
      impl.app->report_error("watch-directories-baseline-scan-error", directory_error(directory, walked.error()));
      continue;
    }
    baseline.files.insert(baseline.files.end(), walked->files.begin(), walked->files.end());
    baseline.directories.insert(baseline.directories.end(), walked->directories.begin(), walked->directories.end());
  }
  if (watched.empty()) co_return stopped(*handler);
  const std::size_t count = watched.size();

  std::unique_ptr<platform::FileWatcher> replaced = impl.with_state([&](Impl::State& s) {
    std::unique_ptr<platform::FileWatcher> old = std::exchange(s.watcher, std::move(watcher));
    s.clear();
    s.watched_directories = std::move(watched);
    s.known_directories.insert(baseline.directories.begin(), baseline.directories.end());
    for (const ScannedFile& file : baseline.files) s.register_file(file);
    return old;
  });
  // The old watcher's thread stops here, outside the state lock.
  replaced.reset();
  log_watching(count);
  co_return Result<void>{};
}

Result<void> Handler::stop() {
  std::unique_ptr<platform::FileWatcher> dropped = impl_->with_state([](Impl::State& s) {
    s.clear();
    return std::move(s.watcher);
  });
  dropped.reset();
  return {};
}

void Handler::handle_watcher_event(platform::WatcherNotice notice) const {
  deliver(*impl_->app, impl_->sender, std::move(notice));
}

std::vector<std::string> Handler::watched_directories() const {
  return impl_->with_state([](Impl::State& s) { return s.watched_directories; });
}

Handler::Counts Handler::counts() const {
  return impl_->with_state([](Impl::State& s) {
    return Counts{.watching = s.watcher != nullptr,
                  .known_files = s.known_files.size(),
                  .known_directories = s.known_directories.size(),
                  .recently_removed = s.recently_removed.size(),
                  .pending = s.pending.size()};
  });
}

bool Handler::is_known_file(const std::string& path) const {
  return impl_->with_state([&](Impl::State& s) { return s.known_files.contains(path); });
}

}  // namespace quenlo::features::watchdirectories
