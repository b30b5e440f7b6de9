#pragma once
// File-system events under chosen directories, on inotify: one descriptor for
// every root, read on a thread of the watcher's own. Each root is watched
// (a link as root is followed) and so is every directory below it whose depth
// relative to the root is below the limit; below a root links are never
// followed. Directories created or moved in within the limit are watched as
// soon as the thread sees them.
//
// The callback runs on the watcher's thread, and also on the thread calling
// watch() for the directories below the root that could not be watched. It
// must not call back into the watcher.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "error/error.hpp"

namespace quenlo::platform {

struct FileEvent {
  enum class Kind : std::uint8_t {
    Created,   // created in a watched directory
    MovedIn,   // renamed or moved to this path
    MovedOut,  // renamed or moved away from this path (names only the old path)
    Removed,   // deleted, or a watched directory itself deleted or moved
  };
  Kind kind = Kind::Created;
  std::string path;
};

// A directory that could not be watched (gone, no access, no watches left).
struct WatchRefused {
  std::string directory;
  Error error;
};

// The kernel's queue overflowed: events were lost. Every root has been walked
// again for its directories by the time this arrives.
struct EventsLost {};

// Reading the events failed; the watcher has stopped.
struct WatchFailed {
  Error error;
};

using WatcherNotice = std::variant<FileEvent, WatchRefused, EventsLost, WatchFailed>;
using WatcherCallback = std::function<void(WatcherNotice)>;

class FileWatcher {
 public:
  // depth_limit: none for every depth. Fails when inotify or the thread
  // cannot be set up.
  static Result<std::unique_ptr<FileWatcher>> create(WatcherCallback callback,
                                                     std::optional<std::uint64_t> depth_limit);
  // Stops the thread and waits for it.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `root` and the directories below it within the limit. Fails only
  // when the root itself cannot be watched; a directory below it that cannot
  // be watched is told to the callback and the others go on.
  Result<void> watch(const std::string& root);

 private:
  struct Impl;
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::platform
