#pragma once
// File-system events under chosen directories, on inotify: one descriptor for
// every root, read on a thread of the watcher's own. Each root is watched
// (a link as root is followed) and so is every directory below it whose depth
// relative to the root is below the limit; below a root links are never
// followed. Directories created or moved in within the limit are watched as
// soon as the thread sees them.
//
// A root that is deleted or moved away is told once and watched again as soon
// as a directory is at its path again: its parent's events say when one
// arrives there, and a retry whose wait doubles from 250 ms up to 30 s finds
// one that arrived unseen (the parent made again, a link that resolves anew).
//
// The callback runs on the watcher's thread, and also on the thread calling
// watch() for the directories below the root that could not be watched. It
// must not call back into the watcher.
#include <compare>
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
    Removed,   // deleted (a root that goes is a RootLost instead)
    Written,   // closed by a writer: what it wrote is all there until it is opened again
  };
  Kind kind = Kind::Created;
  std::string path;
};

// A directory that could not be watched (gone, no access, no watches left).
struct WatchRefused {
  std::string directory;
  Error error;
};

// When a root went, on the clock that gives files their times.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// A root deleted or moved away: nothing below it is heard until it is back.
struct RootLost {
  std::string directory;
};

// A lost root is watched again. `since` is when it was found gone: whatever
// changed in it at or after that came while it was away. None when a
// directory was at its path again by the time the loss was seen, so that all
// it holds may have come meanwhile.
struct RootBack {
  std::string directory;
  std::optional<FileTime> since;
};

// The kernel's queue overflowed: events were lost. Every root has been walked
// again for its directories by the time this arrives.
struct EventsLost {};

// Reading the events failed; the watcher has stopped.
struct WatchFailed {
  Error error;
};

using WatcherNotice = std::variant<FileEvent, WatchRefused, EventsLost, WatchFailed, RootLost, RootBack>;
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
