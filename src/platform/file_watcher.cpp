#include "platform/file_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenlo::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_CLOSE_WRITE | IN_ONLYDIR;
// The parent of a lost root: only what arrives there. Added to what the
// parent may be watched for already as part of a tree.
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLastRetry{30'000};

Error errno_error(int err) { return Error::msg(std::strerror(err)); }

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

bool under(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (!path.starts_with(dir)) return false;
  return dir.ends_with('/') || path[dir.size()] == '/';
}

// The subdirectories of `dir`, links not followed; nothing when it cannot be read.
std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return out;
  while (const dirent* entry = ::readdir(handle.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    std::string path = join(dir, entry->d_name);
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back(std::move(path));
  }
  return out;
}

// The lexical parent and last component of a root ("/a/b/" gives "/a" and "b").
std::pair<std::string, std::string> split_root(std::string root) {
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  const auto slash = root.rfind('/');
  if (slash == std::string::npos) return {".", root};
  return {slash == 0 ? std::string("/") : root.substr(0, slash), root.substr(slash + 1)};
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The clock the kernel stamps files with.
FileTime coarse_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return FileTime{now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec)};
}

}  // namespace

struct FileWatcher::Impl {
  int fd = -1;
  int stop_fd = -1;
  std::optional<std::uint64_t> limit;
  WatcherCallback callback;
  std::thread thread;

  std::mutex m;
  std::vector<std::string> roots;
  // Each watch and the paths it stands for, with their depth below a root
  // (the smallest when roots nest).
  std::unordered_map<int, std::map<std::string, std::uint64_t>> watches;
  // Roots that went, waiting for a directory at their path again.
  struct Lost {
    std::string root;
    std::optional<FileTime> since;
    Clock::time_point next;
    std::chrono::milliseconds delay{kFirstRetry};
    int parent_wd = -1;
  };
  std::vector<Lost> lost;
  // The parents watched for lost roots, and the roots each stands for.
  std::unordered_map<int, std::vector<std::string>> parents;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  bool descends(std::uint64_t depth) const { return !limit || depth < *limit; }

  // Call with m held. Watches `dir` and, within the limit, what lies below it;
  // refusals below the top go to `notices`.
  Result<void> add_tree(const std::string& dir, std::uint64_t depth, bool is_root, std::vector<WatcherNotice>& notices) {
    std::vector<std::pair<std::string, std::uint64_t>> stack{{dir, depth}};
    bool top = true;
    while (!stack.empty()) {
      auto [path, at] = std::move(stack.back());
      stack.pop_back();
      const std::uint32_t mask = kEvents | (is_root && top ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
      const int wd = ::inotify_add_watch(fd, path.c_str(), mask);
      if (wd < 0) {
        Error error = errno_error(errno);
        if (top) return fail(std::move(error));
        notices.emplace_back(WatchRefused{path, std::move(error)});
        continue;
      }
      top = false;
      auto& paths = watches[wd];
      const auto known = paths.find(path);
      if (known == paths.end() || known->second > at) paths[path] = at;
      if (!descends(at + 1)) continue;
      for (std::string& sub : subdirectories(path)) stack.emplace_back(std::move(sub), at + 1);
    }
    return {};
  }

  bool names_root(const std::string& path) const { return std::find(roots.begin(), roots.end(), path) != roots.end(); }
  bool is_lost(const std::string& root) const {
    return std::any_of(lost.begin(), lost.end(), [&](const Lost& l) { return l.root == root; });
  }

  // Call with m held: the paths at or below `dir` leave every watch. When
  // they went, a root among them (one root inside another) is lost; when
  // they are only walked again, a root keeps its place.
  void forget_tree(const std::string& dir, std::vector<WatcherNotice>& notices, bool gone = true) {
    std::vector<std::string> gone_roots;
    for (auto& [wd, paths] : watches)
      std::erase_if(paths, [&](const auto& entry) {
        if (!under(entry.first, dir)) return false;
        if (entry.second != 0) return true;
        if (gone) gone_roots.push_back(entry.first);
        return gone;
      });
    for (const std::string& root : gone_roots) lose(root, notices);
  }

  // Call with m held: watches that no longer stand for any path are removed,
  // unless they watch a lost root's parent.
  void prune() {
    for (auto at = watches.begin(); at != watches.end();) {
      if (at->second.empty()) {
        if (!parents.contains(at->first)) (void)::inotify_rm_watch(fd, at->first);
        at = watches.erase(at);
      } else {
        ++at;
      }
    }
  }

  // Call with m held: `root` went. Told once; watched again at once when a
  // directory is at its path already, else when one arrives.
  void lose(const std::string& root, std::vector<WatcherNotice>& notices) {
    if (!names_root(root) || is_lost(root)) return;
    // Lost first: forgetting its tree finds the root itself among the roots that go.
    lost.push_back(Lost{root, coarse_now(), Clock::now() + kFirstRetry});
    forget_tree(root, notices);
    notices.emplace_back(RootLost{root});
    const auto entry = std::find_if(lost.begin(), lost.end(), [&](const Lost& l) { return l.root == root; });
    if (is_directory(root)) {
      entry->since.reset();
      if (rearm(*entry, notices)) {
        lost.erase(entry);
        return;
      }
    }
    watch_parent(*entry);
  }

  // Call with m held.
  void watch_parent(Lost& entry) {
    if (entry.parent_wd >= 0) return;
    const int wd = ::inotify_add_watch(fd, split_root(entry.root).first.c_str(), kParentEvents);
    if (wd < 0) return;
    entry.parent_wd = wd;
    parents[wd].push_back(entry.root);
  }

  // Call with m held.
  void drop_parent(Lost& entry) {
    const auto found = parents.find(entry.parent_wd);
    entry.parent_wd = -1;
    if (found == parents.end()) return;
    std::erase(found->second, entry.root);
    if (!found->second.empty()) return;
    const int wd = found->first;
    parents.erase(found);
    if (!watches.contains(wd)) (void)::inotify_rm_watch(fd, wd);
  }

  // Call with m held: watches the root again when a directory is there.
  bool rearm(Lost& entry, std::vector<WatcherNotice>& notices) {
    if (!is_directory(entry.root)) return false;
    std::vector<WatcherNotice> below;
    if (!add_tree(entry.root, 0, true, below)) return false;
    drop_parent(entry);
    notices.emplace_back(RootBack{entry.root, entry.since});
    for (WatcherNotice& notice : below) notices.push_back(std::move(notice));
    return true;
  }

  // Call with m held: the lost roots whose retry is due try again.
  void retry_due(std::vector<WatcherNotice>& notices) {
    const auto now = Clock::now();
    for (auto at = lost.begin(); at != lost.end();) {
      if (at->next > now) {
        ++at;
        continue;
      }
      if (rearm(*at, notices)) {
        at = lost.erase(at);
        continue;
      }
      at->delay = std::min(at->delay * 2, kLastRetry);
      at->next = now + at->delay;
      watch_parent(*at);
      ++at;
    }
  }

  // Call with m held: a directory arrived in a lost root's parent.
  void arrived(const inotify_event& event, std::vector<WatcherNotice>& notices) {
    const auto found = parents.find(event.wd);
    if (found == parents.end()) return;
    if (event.mask & IN_IGNORED) {
      for (Lost& entry : lost)
        if (entry.parent_wd == event.wd) entry.parent_wd = -1;
      parents.erase(found);
      return;
    }
    if (!(event.mask & (IN_CREATE | IN_MOVED_TO)) || !(event.mask & IN_ISDIR) || event.len == 0) return;
    const std::string_view name(event.name);
    for (auto at = lost.begin(); at != lost.end();) {
      if (at->parent_wd == event.wd && split_root(at->root).second == name && rearm(*at, notices))
        at = lost.erase(at);
      else
        ++at;
    }
  }

  // Milliseconds until the next retry is due; -1 with none.
  int next_timeout() {
    std::lock_guard lock(m);
    if (lost.empty()) return -1;
    auto next = lost.front().next;
    for (const Lost& entry : lost) next = std::min(next, entry.next);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait + 1, 0, kLastRetry.count()));
  }

  // Call with m held.
  void handle(const inotify_event& event, std::vector<WatcherNotice>& notices) {
    if (event.mask & IN_Q_OVERFLOW) {
      // A root whose going was among the lost events is lost now.
      for (const std::string& root : std::vector<std::string>(roots)) {
        if (is_lost(root)) continue;
        if (!add_tree(root, 0, true, notices)) lose(root, notices);
      }
      notices.emplace_back(EventsLost{});
      return;
    }
    arrived(event, notices);
    const auto found = watches.find(event.wd);
    if (found == watches.end()) return;
    // A copy: the updates below change the table.
    const std::map<std::string, std::uint64_t> paths = found->second;
    if (event.mask & IN_IGNORED) {
      watches.erase(found);
      for (const auto& [dir, depth] : paths)
        if (depth == 0) lose(dir, notices);
      return;
    }
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (event.len == 0 || event.name[0] == '\0') {
      // A root deleted, moved away or unmounted; below a root the parent's
      // event told it.
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
        for (const auto& [dir, depth] : paths)
          if (depth == 0) lose(dir, notices);
      return;
    }
    const std::string_view name(event.name);
    for (const auto& [dir, depth] : paths) {
      std::string child = join(dir, name);
      if (event.mask & IN_MOVED_FROM) {
        if (is_dir) forget_tree(child, notices);
        notices.emplace_back(FileEvent{FileEvent::Kind::MovedOut, std::move(child)});
      } else if (event.mask & IN_DELETE) {
        if (is_dir) forget_tree(child, notices);
        notices.emplace_back(FileEvent{FileEvent::Kind::Removed, std::move(child)});
      } else if (event.mask & IN_CLOSE_WRITE) {
        if (!is_dir) notices.emplace_back(FileEvent{FileEvent::Kind::Written, std::move(child)});
      } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        // A moved-in tree is walked again, so each watch maps to its new path.
        if (is_dir && descends(depth + 1)) {
          forget_tree(child, notices, false);
          if (auto added = add_tree(child, depth + 1, false, notices); !added)
            notices.emplace_back(WatchRefused{child, std::move(added).error()});
        }
        const auto kind = event.mask & IN_CREATE ? FileEvent::Kind::Created : FileEvent::Kind::MovedIn;
        notices.emplace_back(FileEvent{kind, std::move(child)});
      }
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, next_timeout()) < 0) {
        if (errno == EINTR) continue;
        callback(WatchFailed{errno_error(errno).context("file-watcher-poll")});
        return;
      }
      if (fds[1].revents != 0) return;
      std::vector<WatcherNotice> notices;
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          callback(WatchFailed{errno_error(errno).context("file-watcher-read")});
          return;
        }
        std::lock_guard lock(m);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          handle(*event, notices);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        prune();
      }
      {
        std::lock_guard lock(m);
        retry_due(notices);
      }
      for (WatcherNotice& notice : notices) callback(std::move(notice));
    }
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(WatcherCallback callback,
                                                         std::optional<std::uint64_t> depth_limit) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->limit = depth_limit;
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return fail(errno_error(errno).context("file-watcher-init"));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return fail(errno_error(errno).context("file-watcher-init"));
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(Error::msg(e.what()).context("file-watcher-thread"));
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::~FileWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<void> FileWatcher::watch(const std::string& root) {
  std::vector<WatcherNotice> notices;
  Result<void> added;
  {
    std::lock_guard lock(impl_->m);
    added = impl_->add_tree(root, 0, true, notices);
    if (added) impl_->roots.push_back(root);
  }
  for (WatcherNotice& notice : notices) impl_->callback(std::move(notice));
  return added;
}

}  // namespace quenlo::platform
