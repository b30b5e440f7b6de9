#include "platform/file_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenlo::platform {
namespace {

constexpr std::uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

  // Call with m held: the paths at or below `dir` leave every watch.
  void forget_tree(const std::string& dir) {
    for (auto& [wd, paths] : watches) std::erase_if(paths, [&](const auto& entry) { return under(entry.first, dir); });
  }

  // Call with m held: watches that no longer stand for any path are removed.
  void prune() {
    for (auto at = watches.begin(); at != watches.end();) {
      if (at->second.empty()) {
        (void)::inotify_rm_watch(fd, at->first);
        at = watches.erase(at);
      } else {
        ++at;
      }
    }
  }

  // Call with m held.
  void handle(const inotify_event& event, std::vector<WatcherNotice>& notices) {
    if (event.mask & IN_Q_OVERFLOW) {
      for (const std::string& root : roots) {
        if (auto added = add_tree(root, 0, true, notices); !added)
          notices.emplace_back(WatchRefused{root, std::move(added).error()});
      }
      notices.emplace_back(EventsLost{});
      return;
    }
    const auto found = watches.find(event.wd);
    if (found == watches.end()) return;
    if (event.mask & IN_IGNORED) {
      watches.erase(found);
      return;
    }
    // A copy: the updates below change the table.
    const std::map<std::string, std::uint64_t> paths = found->second;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (event.len == 0 || event.name[0] == '\0') {
      // A root deleted or moved away; below a root the parent's event told it.
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))
        for (const auto& [dir, depth] : paths)
          if (depth == 0) notices.emplace_back(FileEvent{FileEvent::Kind::Removed, dir});
      return;
    }
    const std::string_view name(event.name);
    for (const auto& [dir, depth] : paths) {
      std::string child = join(dir, name);
      if (event.mask & IN_MOVED_FROM) {
        if (is_dir) forget_tree(child);
        notices.emplace_back(FileEvent{FileEvent::Kind::MovedOut, std::move(child)});
      } else if (event.mask & IN_DELETE) {
        if (is_dir) forget_tree(child);
        notices.emplace_back(FileEvent{FileEvent::Kind::Removed, std::move(child)});
      } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        // A moved-in tree is walked again, so each watch maps to its new path.
        if (is_dir && descends(depth + 1)) {
          forget_tree(child);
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
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        callback(WatchFailed{errno_error(errno).context("file-watcher-poll")});
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback(WatchFailed{errno_error(errno).context("file-watcher-read")});
        return;
      }
      std::vector<WatcherNotice> notices;
      {
        std::lock_guard lock(m);
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          handle(*event, notices);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        prune();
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
