#pragma once
// Which entries of chosen directories may have changed since a reader last
// asked, on inotify. Nothing runs in the background: the kernel queues the
// events and take() reads them when asked, so a reader that asks once a pass
// pays for what changed, not for what it watches.
//
// A directory is watched with its ancestors: renaming, removing or changing
// the mode of any directory on its path changes what its entries' paths
// lead to, and is told as "everything may have changed". So is a lost event
// (the kernel's queue overflowed). A directory whose changes cannot be heard
// (a network or user-space file system, where changes made elsewhere never
// reach inotify, or no watches left) is never trusted: each of its entries
// may have changed at every ask. Test builds also distrust the statfs types
// that QUENLO_TEST_UNTRUSTED_FS_TYPES names (hexadecimal, comma-separated).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error/error.hpp"
#include "utils/strings.hpp"

namespace quenlo::platform {

class DirectoryWatch {
 public:
  struct Changes {
    // Every entry may have changed.
    bool all = false;
    // Paths (directory + "/" + name) of entries that may have changed.
    utils::StringSet paths;
    // Directories every entry of which may have changed: watched since the
    // last ask, or not trusted.
    utils::StringSet directories;

    // Whether the entry at `path` may have changed.
    bool may_have_changed(std::string_view path) const;
  };

  // The directory whose entry an absolute path names ("/" for "/x"), as a
  // view into `path`; empty for a bare name.
  static std::string_view directory_of(std::string_view path);

  // Fails when inotify cannot be set up.
  static Result<std::unique_ptr<DirectoryWatch>> create();
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Watches `directory` (absolute, normal) from now on; a directory watched
  // already is left as it is. Its entries count as changed at the next take()
  // when it was not watched before, and at every take() when it cannot be
  // trusted.
  void watch(const std::string& directory);
  // Keeps watching only these directories (and their ancestors).
  void keep_only(const utils::StringSet& directories);
  // What may have changed since the last call, and forgets it.
  Changes take();
  // Directories watched for their entries, trusted or not.
  std::size_t watched() const;

 private:
  struct Impl;
  explicit DirectoryWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::platform
