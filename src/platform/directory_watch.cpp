#include "platform/directory_watch.hpp"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenlo::platform {

namespace {

// What a directory's entries do that can change what its paths lead to.
constexpr std::uint32_t kEntryEvents =
    IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF;
// What an ancestor does that moves the paths below it.
constexpr std::uint32_t kAncestorEvents =
    IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF;

// File systems whose changes made elsewhere never reach inotify: network
// ones and those served from user space.
constexpr std::array<long, 16> kUntrustedTypes = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE
    0x73757245,  // Coda
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
    0x0BD00BD0,  // Lustre
    0x564C,      // NCP
    0x47504653,  // GPFS
    0x794C7630,  // overlay: changes to its lower layers are not heard
};

bool distrusted_by_tests(long type) {
#ifdef QUENLO_TEST_BUILD
  const char* listed = std::getenv("QUENLO_TEST_UNTRUSTED_FS_TYPES");
  if (listed == nullptr) return false;
  for (const char* at = listed; *at != '\0';) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(at, &end, 16);
    if (end == at) break;
    if (static_cast<long>(value) == type) return true;
    at = *end == ',' ? end + 1 : end;
  }
  return false;
#else
  (void)type;
  return false;
#endif
}

bool trusted_file_system(const std::string& directory) {
  struct statfs info {};
  if (::statfs(directory.c_str(), &info) != 0) return false;
  const long type = static_cast<long>(info.f_type);
  for (const long untrusted : kUntrustedTypes)
    if (type == untrusted) return false;
  return !distrusted_by_tests(type);
}

// "/a/b/c" gives ("/", "a"), ("/a", "b"), ("/a/b", "c"): each ancestor with
// the name of the next directory on the way down.
std::vector<std::pair<std::string, std::string>> ancestors(const std::string& directory) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 1;
  while (at < directory.size()) {
    const std::size_t slash = directory.find('/', at);
    const std::size_t end = slash == std::string::npos ? directory.size() : slash;
    out.emplace_back(at == 1 ? std::string("/") : directory.substr(0, at - 1), directory.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string entry_path(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path != "/") path += '/';
  path += name;
  return path;
}

}  // namespace

std::string_view DirectoryWatch::directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

bool DirectoryWatch::Changes::may_have_changed(std::string_view path) const {
  if (all) return true;
  const std::string_view directory = directory_of(path);
  return directory.empty() || directories.contains(directory) || paths.contains(path);
}

struct DirectoryWatch::Impl {
  struct Node {
    int wd = -1;
    // Watched for its own entries.
    bool entries = false;
    // Names below it on the way to a directory watched for its entries.
    std::unordered_set<std::string> next;
  };

  int fd = -1;
  mutable std::mutex mutex;
  std::unordered_map<std::string, Node> nodes;
  // One inode watched under several paths (a link among them) has one wd.
  std::unordered_map<int, std::vector<std::string>> paths_of;
  // Wanted for their entries but not heard: never trusted.
  std::unordered_set<std::string> untrusted;
  Changes pending;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // False when the kernel refused the watch.
  bool add(const std::string& path, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, path.c_str(), mask | IN_MASK_ADD | IN_ONLYDIR);
    if (wd < 0) return false;
    Node& node = nodes[path];
    if (node.wd != wd) {
      node.wd = wd;
      auto& paths = paths_of[wd];
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return true;
  }

  void watch(const std::string& directory) {
    if (untrusted.contains(directory)) return;
    if (const auto known = nodes.find(directory); known != nodes.end() && known->second.entries) return;
    // Anything its entries did before now went unheard.
    pending.directories.insert(directory);
    if (directory.empty() || directory.front() != '/' || !trusted_file_system(directory)) {
      untrusted.insert(directory);
      return;
    }
    for (const auto& [ancestor, name] : ancestors(directory)) {
      if (!add(ancestor, kAncestorEvents)) {
        untrusted.insert(directory);
        return;
      }
      nodes[ancestor].next.insert(name);
    }
    if (!add(directory, kEntryEvents)) {
      untrusted.insert(directory);
      return;
    }
    nodes[directory].entries = true;
  }

  void drop(const std::string& path) {
    const auto node = nodes.find(path);
    if (node == nodes.end()) return;
    const int wd = node->second.wd;
    nodes.erase(node);
    const auto shared = paths_of.find(wd);
    if (shared == paths_of.end()) return;
    std::erase(shared->second, path);
    if (!shared->second.empty()) return;
    paths_of.erase(shared);
    // Its IN_IGNORED then names a wd no longer known, and is passed over.
    ::inotify_rm_watch(fd, wd);
  }

  void keep_only(const utils::StringSet& directories) {
    std::erase_if(untrusted, [&](const std::string& d) { return !directories.contains(d); });
    // What the kept directories need of each path.
    std::unordered_map<std::string, Node> wanted;
    for (const std::string& directory : directories) {
      const auto node = nodes.find(directory);
      if (node == nodes.end() || !node->second.entries) continue;
      wanted[directory].entries = true;
      for (const auto& [ancestor, name] : ancestors(directory)) wanted[ancestor].next.insert(name);
    }
    std::vector<std::string> unwanted;
    for (auto& [path, node] : nodes) {
      const auto want = wanted.find(path);
      if (want == wanted.end()) {
        unwanted.push_back(path);
        continue;
      }
      // A narrower mask stays on the kernel's side; these decide what counts.
      node.entries = want->second.entries;
      node.next = std::move(want->second.next);
    }
    for (const std::string& path : unwanted) drop(path);
  }

  void heard(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      pending.all = true;
      return;
    }
    const auto shared = paths_of.find(event.wd);
    if (shared == paths_of.end()) return;
    const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
    const bool gone = (event.mask & IN_IGNORED) != 0;
    for (const std::string& path : shared->second) {
      const Node& node = nodes.at(path);
      // The directory itself moved, went or changed its mode.
      if (name.empty()) {
        pending.all = true;
        continue;
      }
      if (node.entries) pending.paths.insert(entry_path(path, name));
      if (node.next.contains(std::string(name))) pending.all = true;
    }
    if (gone) {
      // The kernel dropped the watch: what was watched there is heard no more.
      pending.all = true;
      const std::vector<std::string> paths = shared->second;
      for (const std::string& path : paths) {
        const bool entries = nodes.at(path).entries;
        nodes.erase(path);
        if (entries) untrusted.insert(path);
      }
      paths_of.erase(event.wd);
    }
  }

  void read_events() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: all read. Any other failure: nothing can be trusted.
        if (n == 0 || errno != EAGAIN) pending.all = true;
        return;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        heard(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryWatch::~DirectoryWatch() = default;

Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::create() {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return fail(Error::msg(std::strerror(errno)).context("directory-watch-init"));
  return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(impl)));
}

void DirectoryWatch::watch(const std::string& directory) {
  std::lock_guard lock(impl_->mutex);
  impl_->watch(directory);
}

void DirectoryWatch::keep_only(const utils::StringSet& directories) {
  std::lock_guard lock(impl_->mutex);
  // Events already queued for what goes are read first, while it is known.
  impl_->read_events();
  impl_->keep_only(directories);
}

DirectoryWatch::Changes DirectoryWatch::take() {
  std::lock_guard lock(impl_->mutex);
  impl_->read_events();
  Changes out = std::exchange(impl_->pending, Changes{});
  out.directories.insert(impl_->untrusted.begin(), impl_->untrusted.end());
  return out;
}

std::size_t DirectoryWatch::watched() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = impl_->untrusted.size();
  for (const auto& [path, node] : impl_->nodes) count += node.entries ? 1 : 0;
  return count;
}

}  // namespace quenlo::platform
